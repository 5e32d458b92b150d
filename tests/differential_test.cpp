// The real copier against the plain model in walk_oracle.hpp: thousands of
// deterministic random and mutated inputs, each served in random slices, and
// the fuzzer's saved corpus. Any difference in output bytes, repairs or end
// state fails with the input that shows it.
#include "gds_bytes.hpp"
#include "stretch_compare.hpp"
#include "walk_oracle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace strmfix::testing {
namespace {

namespace fs = std::filesystem;

std::string hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size() && i < 512; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
        text += ' ';
    }
    if (bytes.size() > 512) text += "...";
    return text;
}

std::string describe(const CopierSetup& setup) {
    std::ostringstream text;
    text << "slices";
    for (const std::size_t s : setup.slices) text << ' ' << s;
    text << ", block size " << setup.block_size << ", ring of " << setup.ring_blocks
         << (setup.threading == Threading::writer_thread ? " with" : " without") << " writer thread, "
         << setup.shape.lanes << " lanes of at least " << setup.shape.min_lane_bytes << " bytes";
    return text.str();
}

// The model must itself be right on cases whose answer is known by hand.
TEST(WalkOracle, AgreesWithHandMadeCases) {
    const Bytes library = concat({header, aref(colrow12(3, 5)), aref(colrow12(70000, 2)), aref(colrow8(4, 6)), endlib});
    const OracleResult walked = oracle_walk(library);
    EXPECT_EQ(walked.output, concat({header, aref(colrow8(3, 5)), aref(colrow8(4464, 2)), aref(colrow8(4, 6)), endlib}));
    ASSERT_EQ(walked.repairs.size(), 2U);
    EXPECT_EQ(walked.repairs[0].offset, header.size() + aref_head.size() + sname.size());
    EXPECT_EQ(walked.repairs[1].columns, 70000U);
    EXPECT_EQ(walked.end, RunEnd::clean);

    const OracleResult cut = oracle_walk(without_last(library, 3));
    EXPECT_EQ(cut.output, without_last(walked.output, 3));
    EXPECT_EQ(cut.end, RunEnd::inside_record);
    EXPECT_EQ(cut.record_offset, library.size() - endlib.size());

    const Bytes padded = concat({endlib, zeros(3), colrow12(1, 1)});
    EXPECT_EQ(oracle_walk(padded).output, padded);
    EXPECT_EQ(oracle_walk(padded).end, RunEnd::clean);
    EXPECT_TRUE(oracle_walk(padded).unchecked_rest);
    EXPECT_EQ(oracle_walk(padded).unchecked_offset, endlib.size());
    EXPECT_EQ(oracle_walk(padded).unchecked_length, 0U);
    EXPECT_FALSE(oracle_walk(concat({endlib, zeros(7)})).unchecked_rest);
    const OracleResult one = oracle_walk(concat({header, word(1)}));
    EXPECT_TRUE(one.unchecked_rest);
    EXPECT_EQ(one.unchecked_offset, header.size());
    EXPECT_EQ(one.unchecked_length, 1U);
    EXPECT_EQ(oracle_walk(concat({word(7), {1, 2, 3, 4}, colrow12(1, 2)})).output,
              concat({word(7), {1, 2, 3, 4}, colrow8(1, 2)}));
}

// Where a library begins and ends, worked out by hand: the first four bytes,
// and whether ENDLIB is the last record before the end or the zero padding.
TEST(WalkOracle, TellsTheFirstHeadAndAnEndlibAtTheEnd) {
    const Bytes library = concat({header, boundary, endlib});
    EXPECT_EQ(oracle_walk(library).first_head, 0x00060002U);
    EXPECT_EQ(oracle_walk(library).first_head_size, 4U);
    EXPECT_TRUE(oracle_walk(library).ends_with_endlib);
    EXPECT_TRUE(oracle_walk(concat({library, zeros(2000)})).ends_with_endlib);
    EXPECT_TRUE(oracle_walk(concat({library, zeros(9), {7}})).ends_with_endlib); // unchecked rest after it
    EXPECT_FALSE(oracle_walk(concat({header, boundary})).ends_with_endlib);
    EXPECT_FALSE(oracle_walk(without_last(library, 1)).ends_with_endlib);
    EXPECT_FALSE(oracle_walk(concat({header, endlib, boundary})).ends_with_endlib);
    // ENDLIB's bytes as the data of a record, or with a length word of 5.
    EXPECT_FALSE(oracle_walk(concat({header, {0x00, 0x08, 0x2C, 0x06}, endlib})).ends_with_endlib);
    EXPECT_FALSE(oracle_walk(concat({header, {0x00, 0x05, 0x04, 0x00}})).ends_with_endlib);
    EXPECT_FALSE(oracle_walk(concat({header, aref(colrow12(3, 5))})).ends_with_endlib);
    const OracleResult empty = oracle_walk({});
    EXPECT_EQ(empty.first_head_size, 0U);
    EXPECT_FALSE(empty.ends_with_endlib);
    EXPECT_EQ(oracle_walk({0x00, 0x04, 0x04}).first_head, 0x00040400U);
    EXPECT_EQ(oracle_walk({0x00, 0x04, 0x04}).first_head_size, 3U);
    EXPECT_EQ(oracle_walk(zeros(64)).first_head, 0U);
    EXPECT_FALSE(oracle_walk(zeros(64)).ends_with_endlib);
}

// The split, worked out by hand: 70000 x 3 at steps (10, 0) and (0, 20)
// from (0, 0) is three arrays of 32767, 32767 and 4466 columns.
TEST(WalkOracle, SplitsAnArrayWorkedOutByHand) {
    const Bytes before = concat({sname, strans, angle});
    const Bytes after = concat({propattr, propvalue});
    const Bytes array = aref_element(before, colrow12(70000, 3), xy3(0, 0, 700000, 0, 0, 60), after);
    const Bytes library = concat({header, array, endlib});
    const OracleResult walked = oracle_walk(library);
    const Bytes pieces = concat({
        aref_element(before, colrow8(32767, 3), xy3(0, 0, 327670, 0, 0, 60), after),
        aref_element(before, colrow8(32767, 3), xy3(327670, 0, 655340, 0, 327670, 60), after),
        aref_element(before, colrow8(4466, 3), xy3(655340, 0, 700000, 0, 655340, 60), after),
    });
    EXPECT_EQ(walked.output, concat({header, pieces, endlib}));
    ASSERT_EQ(walked.repairs.size(), 1U);
    EXPECT_EQ(walked.repairs[0].offset, header.size() + aref_head.size() + before.size());
    EXPECT_EQ(walked.repairs[0].columns, 70000U);
    EXPECT_EQ(walked.repairs[0].arrays, 3U);

    // Rows run outer, columns inner; a skewed lattice keeps its steps.
    const Bytes skewed = aref_element(sname, colrow12(2, 40000), xy3(5, 7, 5 + 2 * 3, 7 + 2 * 1, 5 - 40000, 7 + 40000 * 2), {});
    EXPECT_EQ(oracle_walk(skewed).output,
              concat({aref_element(sname, colrow8(2, 32767), xy3(5, 7, 11, 9, 5 - 32767, 7 + 2 * 32767), {}),
                      aref_element(sname, colrow8(2, 7233), xy3(5 - 32767, 7 + 2 * 32767, 11 - 32767, 9 + 2 * 32767,
                                                                5 - 40000, 7 + 40000 * 2), {})}));

    // No exact split: the COLROW is repaired as ever, low words kept.
    for (const Bytes& kept : {
             aref_element(sname, colrow12(40000, 2), xy3(0, 0, 40001, 0, 0, 2), {}),     // inexact
             aref_element(sname, colrow12(65536, 1), xy3(0, 0, 65537, 0, 0, 1), {}),     // inexact
             aref_element(sname, colrow12(0xFFFF63C0, 1), xy3(0, 0, 40000, 0, 0, 1), {}), // negative
             aref_element(concat({sname, endel}), colrow12(40000, 1), xy3(0, 0, 40000, 0, 0, 1), {}), // foreign record
             // a skewed lattice whose far pieces leave the 32-bit grid
             aref_element(sname, colrow12(40000, 40000), xy3(0, 0, 2000000000, 0, 2000000000, 40000), {}),
         }) {
        const OracleResult one = oracle_walk(kept);
        ASSERT_EQ(one.repairs.size(), 1U);
        EXPECT_EQ(one.repairs[0].arrays, 0U);
        EXPECT_EQ(one.output.size(), kept.size() - 4);
    }
}

// Records that look like those of an AREF element but for their data type
// or length: the element is kept, its COLROW repaired on its own.
const Bytes sname_no_data = {0x00, 0x06, 0x12, 0x00, 'C', 0};
const Bytes strans_int2 = {0x00, 0x06, 0x1A, 0x02, 0x80, 0x00};
const Bytes propattr_int4 = {0x00, 0x08, 0x2B, 0x03, 0x00, 0x00, 0x00, 0x07};
const Bytes propvalue_odd = {0x00, 0x07, 0x2C, 0x06, 'N', 'E', 'T'};

// Counts of whole runs of 32767: 31, 32 and 33 of them.
constexpr std::uint32_t runs31 = 31 * 32767, runs32 = 32 * 32767, runs33 = 33 * 32767;

// The model keeps what the rule keeps, and says why, worked out by hand:
// each element alone, with the limit given.
TEST(WalkOracle, KeepsWhatTheRuleKeepsAndSaysWhy) {
    struct Case {
        const char* what;
        Bytes element;
        std::uint64_t max_arrays;
        std::uint64_t arrays; // split into, or 0
        KeptWhy why;
        std::uint64_t needed;
    };
    const Bytes exact = xy3(0, 0, 70000, 0, 0, 3);
    const Case cases[] = {
        {"split", aref_element(sname, colrow12(70000, 3), exact, {}), 1024, 3, KeptWhy::none, 0},
        {"at the limit", aref_element(sname, colrow12(70000, 3), exact, {}), 3, 3, KeptWhy::none, 0},
        {"over the limit", aref_element(sname, colrow12(70000, 3), exact, {}), 2, 0, KeptWhy::over_limit, 3},
        {"32 x 32 runs", aref_element(sname, colrow12(runs32, runs32), xy3(0, 0, runs32, 0, 0, runs32), {}), 1024,
         1024, KeptWhy::none, 0},
        {"32 x 33 runs", aref_element(sname, colrow12(runs32, runs33), xy3(0, 0, runs32, 0, 0, runs33), {}), 1024,
         0, KeptWhy::over_limit, 1056},
        {"31 x 33 runs", aref_element(sname, colrow12(runs31, runs33), xy3(0, 0, runs31, 0, 0, runs33), {}), 1024,
         1023, KeptWhy::none, 0},
        {"inexact", aref_element(sname, colrow12(70000, 3), xy3(0, 0, 70001, 0, 0, 3), {}), 1024, 0,
         KeptWhy::steps_inexact, 0},
        {"negative", aref_element(sname, colrow12(static_cast<std::uint32_t>(-70000), 3), exact, {}), 1024, 0,
         KeptWhy::count_below_1, 0},
        {"zero", aref_element(sname, colrow12(0, 70000), exact, {}), 1024, 0, KeptWhy::count_below_1, 0},
        {"lower side past 32 bits",
         aref_element(sname, colrow12(40000, 40000), xy3(0, 0, -2000000000, 0, -2000000000, 40000), {}), 1024, 0,
         KeptWhy::past_32_bits, 0},
        {"SNAME of no data", aref_element(sname_no_data, colrow12(70000, 3), exact, {}), 1024, 0,
         KeptWhy::stray_record, 0},
        {"STRANS of INT2", aref_element(concat({sname, strans_int2}), colrow12(70000, 3), exact, {}), 1024, 0,
         KeptWhy::stray_record, 0},
        {"PROPATTR of INT4", aref_element(sname, colrow12(70000, 3), exact, concat({propattr_int4, propvalue})), 1024,
         0, KeptWhy::stray_record, 0},
        {"PROPVALUE of odd length", aref_element(sname, colrow12(70000, 3), exact, concat({propattr, propvalue_odd})),
         1024, 0, KeptWhy::stray_record, 0},
        {"no XY", concat({aref_head, sname, colrow12(70000, 3), boundary, endel}), 1024, 0, KeptWhy::no_xy, 0},
    };
    for (const Case& c : cases) {
        const OracleResult walked = oracle_walk(c.element, SplitRules{.max_arrays = c.max_arrays});
        ASSERT_EQ(walked.repairs.size(), 1U) << c.what;
        EXPECT_EQ(walked.repairs[0].arrays, c.arrays) << c.what;
        EXPECT_EQ(walked.repairs[0].why, c.why) << c.what;
        EXPECT_EQ(walked.repairs[0].needed, c.needed) << c.what;
        if (c.arrays == 0) {
            EXPECT_EQ(walked.output.size(), c.element.size() - 4) << c.what;
        }
        // And the copier agrees, in one block and byte by byte.
        for (const CopierSetup& setup : {CopierSetup{{256 * 1024}, 256 * 1024}, CopierSetup{{1}, 13}}) {
            CopierSetup with_rules = setup;
            with_rules.rules.max_arrays = c.max_arrays;
            EXPECT_EQ(compare_with_oracle(c.element, with_rules), "") << c.what;
        }
    }
}

// Well-formed COLROW records whose counts, read unsigned, are over 32767:
// split with --split-unsigned exactly as 4-byte counts are, worked out by
// hand; left as they stand, and counted, without it, and told with why
// where the option would not split them either.
TEST(WalkOracle, SplitsUnsignedCountsWithTheOption) {
    struct Case {
        const char* what;
        Bytes element;
        std::uint64_t arrays; // with the option: split into, or 0
        KeptWhy why;          // with the option, when not split
        std::uint64_t counted; // arrays read unsigned over 32767
    };
    const Bytes after = concat({propattr, propvalue});
    const Case cases[] = {
        {"32767 x 2: nothing to split", aref_element(sname, colrow8(32767, 2), xy3(0, 0, 32767, 0, 0, 2), {}), 0,
         KeptWhy::none, 0},
        {"32768 x 1", aref_element(sname, colrow8(32768, 1), xy3(0, 0, 32768, 0, 0, 1), after), 2, KeptWhy::none, 1},
        {"40000 x 2", aref_element(sname, colrow8(40000, 2), xy3(0, 0, 80000, 0, 0, 6), after), 2, KeptWhy::none, 1},
        {"65535 x 65535", aref_element(sname, colrow8(65535, 65535), xy3(0, 0, 65535, 0, 0, 65535), {}), 9,
         KeptWhy::none, 1},
        {"40000 x 2 inexact", aref_element(sname, colrow8(40000, 2), xy3(0, 0, 40001, 0, 0, 2), {}), 0,
         KeptWhy::steps_inexact, 1},
        {"0 x 40000", aref_element(sname, colrow8(0, 40000), xy3(0, 0, 0, 0, 0, 40000), {}), 0,
         KeptWhy::count_below_1, 1},
    };
    for (const Case& c : cases) {
        const OracleResult without = oracle_walk(c.element);
        EXPECT_EQ(without.output, c.element) << c.what;
        EXPECT_EQ(without.unsigned_count, c.counted) << c.what;
        if (c.why == KeptWhy::none) {
            EXPECT_TRUE(without.repairs.empty()) << c.what;
            EXPECT_EQ(without.unsigned_kept, 0U) << c.what;
        } else {
            ASSERT_EQ(without.repairs.size(), 1U) << c.what;
            EXPECT_EQ(without.repairs[0].why, c.why) << c.what;
            EXPECT_EQ(without.unsigned_kept, 1U) << c.what;
        }
        const OracleResult with = oracle_walk(c.element, {.split_unsigned = true});
        EXPECT_EQ(with.unsigned_count, c.counted) << c.what;
        if (c.counted == 0) {
            EXPECT_TRUE(with.repairs.empty()) << c.what;
        } else {
            ASSERT_EQ(with.repairs.size(), 1U) << c.what;
            EXPECT_TRUE(with.repairs[0].well_formed) << c.what;
            EXPECT_EQ(with.repairs[0].arrays, c.arrays) << c.what;
            EXPECT_EQ(with.repairs[0].why, c.why) << c.what;
        }
        if (c.arrays == 0) {
            EXPECT_EQ(with.output, c.element) << c.what;
        }
        for (const bool split_unsigned : {false, true}) {
            for (const CopierSetup& setup : {CopierSetup{{256 * 1024}, 256 * 1024}, CopierSetup{{1}, 13}}) {
                CopierSetup with_rules = setup;
                with_rules.rules.split_unsigned = split_unsigned;
                EXPECT_EQ(compare_with_oracle(c.element, with_rules), "") << c.what;
            }
        }
    }
    // The pieces of 40000 x 2, as the 4-byte split writes them.
    const OracleResult split = oracle_walk(aref_element(sname, colrow8(40000, 2), xy3(0, 0, 80000, 0, 0, 6), after),
                                           {.split_unsigned = true});
    EXPECT_EQ(split.output, concat({aref_element(sname, colrow8(32767, 2), xy3(0, 0, 65534, 0, 0, 6), after),
                                    aref_element(sname, colrow8(7233, 2), xy3(65534, 0, 80000, 0, 65534, 6), after)}));
}

// Deterministic across platforms: raw 64-bit draws only, no std distributions.
class Draw {
public:
    explicit Draw(std::uint64_t seed) : engine_(seed) {}
    std::uint64_t below(std::uint64_t n) { return engine_() % n; }
    bool one_in(std::uint64_t n) { return below(n) == 0; }
    template <typename T> const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }

private:
    std::mt19937_64 engine_;
};

std::uint32_t random_count(Draw& draw) {
    switch (draw.below(6)) {
    case 0: return static_cast<std::uint32_t>(draw.below(4));
    case 1: return static_cast<std::uint32_t>(1 + draw.below(1000));
    case 2: return static_cast<std::uint32_t>(0x8000 + draw.below(0x8000)); // high bit of the low word
    case 3: return 0xFFFF;
    case 4: return static_cast<std::uint32_t>(0x10000 + draw.below(0x100000)); // does not fit
    default: return static_cast<std::uint32_t>(draw.below(0x100000000));
    }
}

Bytes random_bytes(Draw& draw, std::size_t count) {
    Bytes bytes(count);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(draw.below(256));
    return bytes;
}

// An AREF element with a count over 32767 now and then: exact, inexact and
// skewed steps, the optional records before COLROW and properties after XY,
// counts at the edges, lattices that leave the 32-bit grid, foreign records.
// Without `odd_lengths`, no record of an odd length word: the element is a
// whole number of words, as every writer's is.
Bytes large_array(Draw& draw, bool odd_lengths = true) {
    static const std::vector<std::uint32_t> counts = {1, 2, 3, 32767, 32768, 40000, 65535, 65536, 70000,
                                                      100000, 2147483647, 0, 0xFFFFFFFF, 0xFFFF63C0};
    // Now and then whole runs both ways: just under, at and just over 1,024 arrays.
    if (draw.one_in(8)) {
        const std::uint32_t columns = draw.pick(std::vector<std::uint32_t>{runs31, runs32}),
                            rows = draw.pick(std::vector<std::uint32_t>{runs32, runs33});
        return aref_element(sname, colrow12(columns, rows), xy3(0, 0, columns, 0, 0, rows), {});
    }
    const std::uint32_t columns = draw.pick(counts);
    // The other count small, mostly, so that outputs stay small.
    const std::uint32_t rows = draw.one_in(4) ? draw.pick(counts) : static_cast<std::uint32_t>(1 + draw.below(3));
    const bool swap = draw.one_in(2);
    const std::uint32_t c = swap ? rows : columns, r = swap ? columns : rows;
    const auto step = [&] { return draw.one_in(4) ? 0 : static_cast<std::int64_t>(draw.below(2001)) - 1000; };
    const std::int64_t x = static_cast<std::int64_t>(draw.below(2000001)) - 1000000, y = static_cast<std::int64_t>(draw.below(2000001)) - 1000000;
    const bool skewed = draw.one_in(3);
    const std::int64_t csx = step(), csy = skewed ? step() : 0, rsx = skewed ? step() : 0, rsy = step();
    const auto as_count = [](std::uint32_t n) { return static_cast<std::int64_t>(static_cast<std::int32_t>(n)); };
    std::int64_t x2 = x + as_count(c) * csx, y2 = y + as_count(c) * csy;
    const std::int64_t x3 = x + as_count(r) * rsx, y3 = y + as_count(r) * rsy;
    if (draw.one_in(4)) x2 += 1 + static_cast<std::int64_t>(draw.below(3)); // inexact
    if (draw.one_in(6)) y2 -= 1;
    Bytes before;
    if (draw.one_in(4)) before = concat({before, elflags});
    if (draw.one_in(4)) before = concat({before, plex});
    before = concat({before, sname});
    if (draw.one_in(3)) {
        before = concat({before, strans});
        if (draw.one_in(2)) before = concat({before, mag});
        if (draw.one_in(2)) before = concat({before, angle});
    }
    if (draw.one_in(20)) before = concat({before, boundary}); // a record no AREF holds
    if (draw.one_in(20)) before = concat({before, draw.pick(std::vector<Bytes>{sname_no_data, strans_int2})});
    Bytes after;
    for (std::uint64_t i = draw.below(3); i > 0; --i) after = concat({after, propattr, propvalue});
    if (draw.one_in(20))
        after = concat({after, draw.pick(odd_lengths ? std::vector<Bytes>{propattr_int4, propvalue_odd}
                                                     : std::vector<Bytes>{propattr_int4})});
    // A well-formed COLROW now and then: counts of 32767, 32768 and 65535 read
    // unsigned are what --split-unsigned splits.
    const Bytes colrow = draw.one_in(4) ? colrow8(static_cast<std::uint16_t>(c), static_cast<std::uint16_t>(r))
                                        : colrow12(c, r);
    return aref_element(before, colrow, xy3(x, y, x2, y2, x3, y3), after);
}

// A record the stream's rules look at: a STRNAME or SNAME from a few names
// (padded with one NUL, with NULs inside, with a space, odd lengths), a
// BGNLIB or BGNSTR with dates sound, empty or no dates, short or long.
Bytes rules_record(Draw& draw) {
    static const std::vector<std::string> names = {"A", "CELL", "TOP", "TOP\0", "TO\0P", "T P", "\xC3\xA9", "LONGER_NAME_9",
                                                   std::string(3, '\0'), ""};
    if (draw.one_in(2)) {
        const std::string name = draw.pick(names);
        Bytes record = concat({word(static_cast<std::uint16_t>(4 + name.size() + (name.size() % 2))),
                               Bytes{static_cast<std::uint8_t>(draw.one_in(2) ? 0x06 : 0x12), 0x06}});
        record.insert(record.end(), name.begin(), name.end());
        if (name.size() % 2 == 1) record.push_back(0);
        if (draw.one_in(8)) record[1] ^= 1; // an odd length word
        return record;
    }
    Bytes record = {0x00, 0x1C, static_cast<std::uint8_t>(draw.one_in(2) ? 0x01 : 0x05), 0x02};
    for (int date = 0; date < 2; ++date) {
        const std::vector<std::uint16_t> sound = {2023, 7, 14, 9, 30, 5};
        for (std::size_t k = 0; k < 6; ++k) {
            std::uint16_t value = sound[k];
            if (draw.one_in(3)) value = 0;
            if (draw.one_in(12)) value = static_cast<std::uint16_t>(draw.below(70));
            record = concat({record, word(value)});
        }
    }
    if (draw.one_in(8)) record = concat({word(static_cast<std::uint16_t>(4 + 2 * draw.below(14))), Bytes(record.begin() + 2, record.begin() + 4),
                                         Bytes(record.begin() + 4, record.end())});
    if (record.size() > (static_cast<std::size_t>((record[0] << 8) | record[1]) & ~1U))
        record.resize((static_cast<std::size_t>((record[0] << 8) | record[1])) & ~1U);
    return record;
}

// One record, or a near miss of one, drawn from the shapes that matter to the walk.
Bytes random_record(Draw& draw) {
    switch (draw.below(19)) {
    case 16: case 17: case 18: return rules_record(draw);
    case 14: case 15: return large_array(draw);
    case 0: case 1: return colrow12(random_count(draw), random_count(draw));
    case 2: return aref(colrow12(random_count(draw), random_count(draw)));
    case 3: return aref(colrow8(static_cast<std::uint16_t>(random_count(draw)), static_cast<std::uint16_t>(random_count(draw))));
    case 4: return concat({colrow8(static_cast<std::uint16_t>(draw.below(3)), static_cast<std::uint16_t>(draw.below(65536))), aref_xy});
    // A COLROW followed by an almost-XY header, either word wrong.
    case 5: return concat({colrow8(1, 0x1C), draw.one_in(2) ? Bytes{0x10, 0x02} : Bytes{0x10, 0x03}, random_bytes(draw, 2)});
    // Heads that the fast step hands to the careful one by its mask but that
    // are neither AREF nor COLROW: lengths 0, 4, 8 and 12 with record types
    // 0x03, 0x0B, 0x13 and 0x1B and data types 0 and 2.
    case 6: return draw.pick(std::vector<Bytes>{header, endel, endlib, sname, boundary, aref_head,
                                                {0x00, 0x04, 0x0B, 0x02}, {0x00, 0x08, 0x13, 0x00, 1, 2, 3, 4},
                                                {0x00, 0x0C, 0x1B, 0x02, 0, 0, 0, 0, 0, 0, 0, 0},
                                                {0x00, 0x04, 0x03, 0x00}, {0x00, 0x0C, 0x13, 0x02, 0, 1, 0, 2, 0, 3, 0, 4}});
    case 7: case 8: { // any record of 2 to 41 bytes, odd lengths included
        const auto length = static_cast<std::uint16_t>(2 + draw.below(40));
        return concat({word(length), random_bytes(draw, (length & ~1U) - 2)});
    }
    case 9: return concat({word(8), {0x13, 0x02}}); // COLROW head whose data comes from what follows
    case 10: { // a record whose data looks like 12-byte COLROWs, now and then over 32 KiB
        const auto length = static_cast<std::uint16_t>(draw.one_in(8) ? 0x8000 + draw.below(0x7FFF) : 12 + draw.below(200));
        Bytes record = concat({word(length), {0x19, 0x06}});
        const Bytes lookalike = colrow12(3, 5);
        while (record.size() < length) record.push_back(lookalike[record.size() % lookalike.size()]);
        record.resize(length & ~1U);
        return record;
    }
    case 11: return concat({word(static_cast<std::uint16_t>(draw.below(2))), random_bytes(draw, draw.below(30))});
    case 12: return zeros(1 + draw.below(5));
    default: return random_bytes(draw, 1 + draw.below(6));
    }
}

Bytes mutate(Draw& draw, Bytes input) {
    const std::size_t rounds = draw.below(4);
    for (std::size_t i = 0; i < rounds && !input.empty(); ++i) {
        const std::size_t at = draw.below(input.size());
        switch (draw.below(5)) {
        case 0: input[at] = static_cast<std::uint8_t>(draw.below(256)); break;
        case 1: input[at] ^= static_cast<std::uint8_t>(1U << draw.below(8)); break;
        case 2: input.resize(at); break;
        case 3: input.erase(input.begin() + static_cast<std::ptrdiff_t>(at)); break;
        default: {
            const Bytes head = {0x00, 0x08, 0x13, 0x02};
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), head.begin(), head.end());
        }
        }
    }
    return input;
}

std::vector<std::size_t> random_slices(Draw& draw) {
    const std::vector<std::size_t> sizes = {1, 2, 3, 4, 5, 7, 8, 11, 12, 13, 16, 29, 4093, 65536, 256 * 1024};
    std::vector<std::size_t> slices(1 + draw.below(6));
    for (auto& s : slices) s = draw.one_in(3) ? 1 + draw.below(40) : draw.pick(sizes);
    return slices;
}

// Walk shapes that give inputs of a few hundred bytes several lanes, so that
// guessed boundaries are taken, turned down and found wrong; and the tool's own.
WalkShape random_shape(Draw& draw) {
    static const std::vector<std::size_t> min_lane_bytes = {1, 2, 6, 16, 40, 4096};
    return {1 + draw.below(max_lanes), draw.pick(min_lane_bytes)};
}

// The split limit as the tool has it, or as --max-split sets it low; and
// --split-unsigned or not.
// With `mends`, now and then the dates set and the padding after ENDLIB left out.
SplitRules random_rules(Draw& draw, bool mends = false) {
    SplitRules rules{.max_arrays = draw.one_in(2) ? default_max_split : 1 + draw.below(4), .split_unsigned = draw.one_in(2)};
    if (mends && draw.one_in(4)) rules.set_dates = StreamDate{2023, 7, 14, 9, 30, 5};
    if (mends) rules.trim_after_endlib = draw.one_in(4);
    return rules;
}

TEST(CopierAgainstOracle, RandomAndMutatedInputsInRandomSlices) {
    Draw draw(20261211);
    const std::vector<std::size_t> block_sizes = {1, 2, 3, 12, 13, 64, 4093, 256 * 1024};
    const std::vector<std::size_t> ring_sizes = {1, 2, 3, 8};
    const std::vector<std::size_t> threaded_block_sizes = {13, 64, 4093};
    int failures = 0;
    for (int round = 0; round < 4000 && failures < 5; ++round) {
        Bytes input;
        const std::size_t records = draw.below(40);
        for (std::size_t i = 0; i < records; ++i) {
            const Bytes record = random_record(draw);
            input.insert(input.end(), record.begin(), record.end());
        }
        if (draw.one_in(2)) input = mutate(draw, input);
        // Into the plain in-memory sink, and in one round of eight through
        // the tool's sink with a small ring, with or without its thread (each
        // block is a hand-off between threads, so tiny blocks there are kept
        // to a few rounds).
        for (const bool tool_sink : {false, round % 8 == 0}) {
            CopierSetup setup{random_slices(draw), draw.pick(tool_sink ? threaded_block_sizes : block_sizes)};
            if (tool_sink) {
                setup.ring_blocks = draw.pick(ring_sizes);
                setup.threading = draw.one_in(2) ? Threading::writer_thread : Threading::one_thread;
            }
            setup.shape = random_shape(draw);
            setup.rules = random_rules(draw, true);
            const std::string diff = compare_with_oracle(input, setup);
            if (!diff.empty()) {
                ++failures;
                ADD_FAILURE() << "round " << round << ", " << describe(setup) << ": " << diff
                              << "\ninput: " << hex(input);
            }
        }
    }
}

// Libraries that end with ENDLIB or not, with padding or not, with ENDLIB's
// bytes just before the end inside a longer record, or with a rest that is
// not padding; long enough for lanes, and cut near the end at every byte.
TEST(CopierAgainstOracle, TheLastRecordWhereverTheBlocksFall) {
    Draw draw(5150);
    int with_endlib = 0, without = 0;
    for (int round = 0; round < 100; ++round) {
        Bytes input = header;
        const std::size_t records = draw.below(round % 8 == 0 ? 800 : 60);
        for (std::size_t i = 0; i < records; ++i) {
            const Bytes record = draw.one_in(3) ? boundary : draw.one_in(8) ? aref(colrow12(random_count(draw), 2))
                                                                            : random_record(draw);
            input.insert(input.end(), record.begin(), record.end());
        }
        switch (draw.below(5)) {
        case 0: input = concat({input, endlib}); break;
        case 1: input = concat({input, endlib, zeros(1 + draw.below(3000))}); break;
        case 2: input = concat({input, {0x00, 0x0C, 0x2C, 0x06, 'P', 'R', 'O', 'P'}, endlib}); break; // data, not a record
        case 3: input = concat({input, endlib, endel}); break;
        default: input = concat({input, endlib, zeros(1 + draw.below(40)), {1}}); break;
        }
        const std::size_t tail = std::min<std::size_t>(input.size(), 24);
        for (std::size_t cut = input.size() - tail; cut <= input.size(); ++cut) {
            const Bytes part(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut));
            ++(oracle_walk(part).ends_with_endlib ? with_endlib : without);
            CopierSetup setup{random_slices(draw), draw.pick(std::vector<std::size_t>{1, 5, 13, 64, 4093, 256 * 1024})};
            setup.shape = random_shape(draw);
            const std::string diff = compare_with_oracle(part, setup);
            ASSERT_EQ(diff, "") << "round " << round << ", cut at " << cut << ", " << describe(setup)
                                << "\ninput: " << hex(part);
        }
    }
    EXPECT_GE(with_endlib, 30);
    EXPECT_GE(without, 1000);
}

// Blocks of whole layouts, hundreds of records each, where lanes find their
// boundaries as they do on real files, and blocks holding thousands of
// repairs, more pieces than one gathered write may take.
TEST(CopierAgainstOracle, LargeBlocksAndRepairsByTheThousand) {
    Draw draw(4242);
    for (int round = 0; round < 40; ++round) {
        Bytes input = header;
        const std::size_t elements = 200 + draw.below(3000);
        const bool dense = round % 4 == 0; // nothing but defective COLROWs between a few AREFs
        for (std::size_t i = 0; i < elements; ++i) {
            const Bytes element = dense            ? colrow12(random_count(draw), random_count(draw))
                                  : draw.one_in(3) ? aref(colrow12(random_count(draw), random_count(draw)))
                                  : draw.one_in(2) ? boundary
                                                   : random_record(draw);
            input.insert(input.end(), element.begin(), element.end());
        }
        if (draw.one_in(3)) input = mutate(draw, input);
        for (const Threading threading : {Threading::one_thread, Threading::writer_thread}) {
            CopierSetup setup{{draw.pick(std::vector<std::size_t>{4093, 65536, 256 * 1024}), 1 + draw.below(20)},
                              draw.pick(std::vector<std::size_t>{4093, 65536, 256 * 1024}), 3, threading,
                              WalkShape{1 + draw.below(max_lanes), draw.pick(std::vector<std::size_t>{64, 1000, 4096})}};
            const std::string diff = compare_with_oracle(input, setup);
            EXPECT_EQ(diff, "") << "round " << round << ", " << describe(setup);
        }
    }
}

// Libraries of large arrays, cut at every byte, in blocks and slices that
// put the block boundaries everywhere inside the elements: an element held
// back across blocks, cut short at every record, split or kept.
TEST(CopierAgainstOracle, LargeArraysCutAnywhereAndStraddlingBlocks) {
    Draw draw(1313);
    std::size_t split = 0, kept = 0; // whole elements of each kind, so that both are tried
    std::size_t over_limit = 0;      // and kept as over a limit of 1
    std::size_t unsigned_split = 0;  // and split with --split-unsigned
    for (int round = 0; round < 12; ++round) {
        Bytes input = header;
        for (int i = 0; i < 3; ++i) input = concat({input, large_array(draw), boundary});
        for (const OracleRepair& repair : oracle_walk(input).repairs) ++(repair.arrays > 0 ? split : kept);
        for (const OracleRepair& repair : oracle_walk(input, {.max_arrays = 1}).repairs)
            over_limit += repair.why == KeptWhy::over_limit ? 1 : 0;
        for (const OracleRepair& repair : oracle_walk(input, {.split_unsigned = true}).repairs)
            unsigned_split += repair.well_formed && repair.arrays > 0 ? 1 : 0;
        for (std::size_t cut = 0; cut <= input.size(); ++cut) {
            const Bytes part(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut));
            CopierSetup setup{random_slices(draw), draw.pick(std::vector<std::size_t>{1, 3, 13, 64, 4093})};
            setup.shape = random_shape(draw);
            setup.rules = random_rules(draw);
            const std::string diff = compare_with_oracle(part, setup);
            ASSERT_EQ(diff, "") << "round " << round << ", cut at " << cut << ", " << describe(setup)
                                << "\ninput: " << hex(part);
        }
    }
    EXPECT_GE(split, 6U);
    EXPECT_GE(kept, 6U);
    EXPECT_GE(over_limit, 3U);
    EXPECT_GE(unsigned_split, 1U);
}

// An element of exactly 1 MiB is split; 2 bytes more and it is kept, with
// only its COLROW repaired. Either way it straddles the tool's blocks. The
// same with a well-formed COLROW and --split-unsigned.
TEST(CopierAgainstOracle, ElementsUpToOneMebibyteAreSplit) {
    const std::pair<bool, std::ptrdiff_t> cases[] = {{false, 0}, {false, 2}, {true, 0}, {true, 2}};
    for (const auto& [well_formed, extra] : cases) {
        SCOPED_TRACE(well_formed ? "well-formed COLROW, --split-unsigned" : "4-byte counts");
        const Bytes element = mebibyte_element(extra, well_formed ? colrow8(40000, 3) : colrow12(40000, 3));
        ASSERT_EQ(element.size(), static_cast<std::size_t>((std::ptrdiff_t{1} << 20) + extra));
        const Bytes input = concat({header, boundary, element, boundary, endlib});
        const SplitRules rules{.split_unsigned = well_formed};
        const OracleResult want = oracle_walk(input, rules);
        ASSERT_EQ(want.repairs.size(), 1U);
        EXPECT_EQ(want.repairs[0].arrays, extra == 0 ? 2U : 0U);
        for (CopierSetup setup : {CopierSetup{{256 * 1024}, 256 * 1024}, CopierSetup{{4093, 65536}, 65536},
                                  CopierSetup{{256 * 1024}, 256 * 1024, 3, Threading::writer_thread}}) {
            setup.rules = rules;
            EXPECT_EQ(compare_with_oracle(input, setup), "") << "extra " << extra << ", " << describe(setup);
        }
    }
}

// Elements whose records before COLROW reach past 1 MiB, so that the walk
// cannot hold them whole: still their COLROW's counts are judged, and a
// count to split is kept with its true reason, over 1 MiB where nothing
// else keeps it. The COLROW well past 1 MiB, across it, and just within it
// (its XY across), in the tool's blocks and in small ones, with and without
// --split-unsigned, and walked in stretches that start inside the element.
TEST(CopierAgainstOracle, ElementsOverOneMebibyteBeforeColrowSayWhy) {
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    const Bytes exact = xy3(0, 0, 80000, 0, 0, 6);
    struct Case {
        const char* what;
        std::size_t colrow_at; // in the element: the records before COLROW fill it up to there
        Bytes colrow;
        bool split_unsigned;
        KeptWhy why;
        std::uint64_t unsigned_kept; // without --split-unsigned, arrays it would keep too
        Bytes stray = {};            // a record that does not belong, first
    };
    const Case cases[] = {
        {"70000 x 2 well past", mebibyte + 96, colrow12(70000, 2), false, KeptWhy::over_size, 0},
        {"40000 x 2 well past", mebibyte + 96, colrow12(40000, 2), false, KeptWhy::over_size, 0},
        {"well-formed 40000 x 2 well past", mebibyte + 96, colrow8(40000, 2), false, KeptWhy::over_size, 1},
        {"well-formed 40000 x 2 well past, --split-unsigned", mebibyte + 96, colrow8(40000, 2), true,
         KeptWhy::over_size, 0},
        {"40000 x 2 across", mebibyte - 6, colrow12(40000, 2), false, KeptWhy::over_size, 0},
        {"well-formed 40000 x 2 across", mebibyte - 4, colrow8(40000, 2), false, KeptWhy::over_size, 1},
        {"40000 x 2 within, its XY across", mebibyte - 24, colrow12(40000, 2), false, KeptWhy::over_size, 0},
        {"0 x 70000 well past", mebibyte + 96, colrow12(0, 70000), false, KeptWhy::count_below_1, 0},
        {"70000 x 2 well past a stray", mebibyte + 96, colrow12(70000, 2), false, KeptWhy::stray_record, 0,
         {0x00, 0x06, 0x26, 0x02, 0x00, 0x01}},
        {"3 x 5 well past: nothing to tell", mebibyte + 96, colrow12(3, 5), false, KeptWhy::none, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A record boundary 1 MiB into the filler, where one lies before
        // the COLROW: past what the walk holds of the element.
        const std::size_t before = c.colrow_at - aref_head.size() - c.stray.size();
        const std::size_t first = before > mebibyte ? mebibyte : before;
        const Bytes element =
            aref_element(concat({c.stray, sname_filler(first), sname_filler(before - first)}), c.colrow, exact, {});
        const Bytes input = concat({header, boundary, element, boundary, endlib});
        const SplitRules rules{.split_unsigned = c.split_unsigned};
        const OracleResult want = oracle_walk(input, rules);
        const bool told = c.why != KeptWhy::none;
        ASSERT_EQ(want.repairs.size(), c.colrow.size() == 12 || told ? 1U : 0U);
        if (!want.repairs.empty()) {
            EXPECT_EQ(want.repairs[0].offset, header.size() + boundary.size() + c.colrow_at);
            EXPECT_EQ(want.repairs[0].why, c.why);
            EXPECT_EQ(want.repairs[0].arrays, 0U);
        }
        EXPECT_EQ(want.unsigned_count, c.colrow.size() == 8 ? 1U : 0U);
        EXPECT_EQ(want.unsigned_kept, c.unsigned_kept);
        for (CopierSetup setup : {CopierSetup{{256 * 1024}, 256 * 1024}, CopierSetup{{4093, 65536}, 65536},
                                  CopierSetup{{256 * 1024}, 256 * 1024, 3, Threading::writer_thread},
                                  CopierSetup{{7, 1 << 20}, 13}}) {
            setup.rules = rules;
            EXPECT_EQ(compare_with_oracle(input, setup), "") << describe(setup);
        }
        const std::uint64_t element_at = header.size() + boundary.size();
        const std::uint64_t past_held = element_at + aref_head.size() + c.stray.size() + first;
        for (const std::uint64_t inside : {element_at + 4, element_at + 300000, past_held, element_at + c.colrow_at - 6}) {
            bool all_counted = false;
            EXPECT_EQ(compare_stretches_with_oracle(input, stretch_starts({inside, inside + 70000}, input.size()), {},
                                                    &all_counted, rules),
                      "");
        }
    }
    // An element to split past the first 1 MiB of one kept for its size:
    // the outer one's look takes its records as strays and its COLROW as
    // the outer one's, while the walk holds the inner one and splits it.
    // What each says comes in the order of the input, wherever the blocks
    // fall around the inner element: the inner one's why, when it is kept,
    // is the one its COLROW's repair tells.
    for (const bool inner_split : {true, false}) {
        const Bytes inner = aref_element(sname, colrow12(70000, 3), xy3(0, 0, inner_split ? 70000 : 70001, 0, 0, 3), {});
        for (const std::size_t filler : {mebibyte, mebibyte + 256 * 1024 - 30, mebibyte + 256 * 1024 - 4}) {
            SCOPED_TRACE(std::to_string(filler) + (inner_split ? ", inner split" : ", inner kept"));
            const Bytes input = concat({header, aref_head, sname_filler(filler), inner, colrow12(70000, 2), exact,
                                        endel, endlib});
            const OracleResult want = oracle_walk(input);
            ASSERT_EQ(want.repairs.size(), 2U);
            EXPECT_EQ(want.repairs[0].arrays, inner_split ? 3U : 0U);
            EXPECT_EQ(want.repairs[0].why, inner_split ? KeptWhy::none : KeptWhy::steps_inexact);
            EXPECT_EQ(want.repairs[1].why, KeptWhy::none);
            for (const CopierSetup& setup : {CopierSetup{{256 * 1024}, 256 * 1024}, CopierSetup{{4093, 65536}, 65536},
                                             CopierSetup{{7, 1 << 20}, 13}})
                EXPECT_EQ(compare_with_oracle(input, setup), "") << describe(setup);
        }
    }
    // Two such elements, one in the other, each followed past what the walk
    // holds of it to their one COLROW, well-formed: each is told, the outer
    // one first (its records hold the inner AREF), with --split-unsigned or
    // without.
    const Bytes nested = concat({header, aref_head, sname_filler(mebibyte), aref_head, sname_filler(mebibyte),
                                 colrow8(40000, 2), exact, endel, endel, endlib});
    for (const bool split_unsigned : {false, true}) {
        SCOPED_TRACE(split_unsigned ? "nested, --split-unsigned" : "nested");
        const SplitRules rules{.split_unsigned = split_unsigned};
        const OracleResult want = oracle_walk(nested, rules);
        ASSERT_EQ(want.repairs.size(), 2U);
        EXPECT_EQ(want.repairs[0].why, KeptWhy::stray_record);
        EXPECT_EQ(want.repairs[1].why, KeptWhy::over_size);
        for (CopierSetup setup : {CopierSetup{{256 * 1024}, 256 * 1024}, CopierSetup{{4093, 65536}, 65536}}) {
            setup.rules = rules;
            EXPECT_EQ(compare_with_oracle(nested, setup), "") << describe(setup);
        }
    }
}

// An array of 2^31-1 columns at a step of 0: 65,539 arrays with the limit
// raised to that, written through many blocks of the tool's ring.
TEST(CopierAgainstOracle, SplitIntoManyBlocksOfOutput) {
    const Bytes input = concat({header, aref_element(sname, colrow12(2147483647, 1), xy3(10, 20, 10, 20, 10, 25), {}),
                                endlib});
    const SplitRules rules{.max_arrays = 65539};
    const OracleResult want = oracle_walk(input, rules);
    ASSERT_EQ(want.repairs.size(), 1U);
    EXPECT_EQ(want.repairs[0].arrays, 65539U);
    for (const Threading threading : {Threading::one_thread, Threading::writer_thread})
        EXPECT_EQ(compare_with_oracle(input, {{4093}, 4093, 3, threading, WalkShape{}, rules}), "");
}

TEST(CopierAgainstOracle, SavedFuzzCorpus) {
    const fs::path corpus = FUZZ_CORPUS_DIR;
    ASSERT_TRUE(fs::is_directory(corpus)) << corpus << " is missing";
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const FuzzCase c = decode_fuzz_case(data.data(), data.size());
        // The slicing the fuzzer chose, and a few fixed ones besides.
        const std::vector<CopierSetup> runs = {
            c.setup, {{1}, 1}, {{7}, 13}, {{65536}, 256 * 1024}, {{65536}, 256 * 1024, 0, Threading::one_thread, {4, 1}}};
        for (const CopierSetup& setup : runs) {
            const std::string diff = compare_with_oracle(c.input, setup);
            EXPECT_EQ(diff, "") << entry.path().filename() << ", " << describe(setup);
        }
    }
    EXPECT_GE(files, 10U) << "the saved corpus in " << corpus << " is nearly empty";
}

// The walk in stretches side by side, against the model, on inputs whose
// pieces (records, near misses, arrays to split) are known: stretches that
// start at every piece, at places drawn inside them (odd ones too), and at
// every byte of a short stretch of the input. Where a stretch starts on the
// chain its walk counts; anywhere else the walk before it misses its start
// and the input is walked again from there.
TEST(StretchesAgainstOracle, StretchesFromEveryRecordAndFromInsideRecords) {
    Draw draw(230613);
    int failures = 0;
    std::size_t counted_whole = 0, walked_again = 0;
    for (int round = 0; round < 300 && failures < 5; ++round) {
        Bytes input = draw.one_in(4) ? Bytes{} : header;
        std::vector<std::uint64_t> pieces; // where each piece starts
        const std::size_t records = draw.below(40);
        for (std::size_t i = 0; i < records; ++i) {
            pieces.push_back(input.size());
            const Bytes record = draw.one_in(3) ? boundary : random_record(draw);
            input.insert(input.end(), record.begin(), record.end());
        }
        if (draw.one_in(2)) input = concat({input, endlib});
        if (draw.one_in(4)) input = concat({input, zeros(1 + draw.below(20))});
        if (draw.one_in(4)) input = mutate(draw, input);
        std::vector<std::uint64_t> inside;
        for (std::size_t i = draw.below(8); i > 0 && !input.empty(); --i) inside.push_back(draw.below(input.size() + 1));
        std::vector<std::uint64_t> every_byte;
        const std::uint64_t from = input.empty() ? 0 : draw.below(input.size());
        for (std::uint64_t at = from; at < from + 16; ++at) every_byte.push_back(at);
        std::vector<std::uint64_t> some_pieces;
        for (const std::uint64_t at : pieces)
            if (draw.one_in(3)) some_pieces.push_back(at);
        std::vector<std::uint64_t> mixed = some_pieces;
        mixed.insert(mixed.end(), inside.begin(), inside.end());
        for (const std::vector<std::uint64_t>& boundaries : {pieces, some_pieces, inside, every_byte, mixed}) {
            const std::vector<std::uint64_t> starts = stretch_starts(boundaries, input.size());
            bool all_counted = false;
            // Every stretch on a thread of its own, all on the caller's, or two threads taking turns.
            const std::string diff =
                compare_stretches_with_oracle(input, starts, random_shape(draw), &all_counted, random_rules(draw, true), draw.below(3));
            if (starts.size() > 1) ++(all_counted ? counted_whole : walked_again);
            if (!diff.empty()) {
                ++failures;
                ADD_FAILURE() << "round " << round << ": " << diff << "\ninput: " << hex(input);
            }
        }
    }
    // Both ways are taken, many times.
    EXPECT_GE(counted_whole, 50U);
    EXPECT_GE(walked_again, 100U);
}

// Arrays to split and to keep, with a stretch starting at every byte of
// the library: on the AREF record, inside the element, on its COLROW and
// XY, and in the one after, alone or with a second start further on.
TEST(StretchesAgainstOracle, StretchesFromInsideElementsToSplit) {
    Draw draw(7070);
    std::size_t split = 0;
    for (int round = 0; round < 12; ++round) {
        Bytes input = header;
        for (int i = 0; i < 3; ++i) input = concat({input, large_array(draw), boundary});
        input = concat({input, endlib});
        for (const OracleRepair& repair : oracle_walk(input).repairs) split += repair.arrays > 0;
        for (std::uint64_t at = 1; at < input.size(); ++at) {
            const std::vector<std::uint64_t> starts =
                stretch_starts({at, at + 1 + draw.below(input.size() - at)}, input.size());
            const std::string diff = compare_stretches_with_oracle(input, starts, random_shape(draw));
            ASSERT_EQ(diff, "") << "round " << round << "\ninput: " << hex(input);
        }
    }
    EXPECT_GE(split, 6U);
}

// On a library of thousands of elements the guessed starts are on the
// chain: every stretch's own walk counts, and the answer is the model's.
TEST(StretchesAgainstOracle, GuessedStartsOfALargeLibraryAreOnTheChain) {
    Draw draw(99);
    Bytes input = header;
    std::size_t split = 0, kept = 0; // elements of each kind under the guesses, so that both are tried
    while (input.size() < (std::size_t{384} << 10)) {
        // Elements as writers make them: no record of an odd length word.
        // The walk takes such a record as whole words, as word-based
        // readers do, so that every element after it is misframed; and its
        // elements, at odd offsets, are where no guess (at an even offset)
        // can be, so no guessed start after it is on the chain. The arrays'
        // other strays (records no AREF holds, wrong data types) stay: the
        // walk keeps such elements as they stand, and the guesses must
        // still land on the chain around them.
        const Bytes element = draw.one_in(3)   ? aref(colrow12(random_count(draw), random_count(draw)))
                              : draw.one_in(8) ? large_array(draw, false)
                                               : boundary;
        input.insert(input.end(), element.begin(), element.end());
    }
    input = concat({input, endlib});
    MemoryPositionalSource source(input);
    // As the tool splits by default, and with --split-unsigned and a split
    // limit of 3: the elements held whole to be split differ.
    for (const SplitRules& rules : {SplitRules{}, SplitRules{.max_arrays = 3, .split_unsigned = true}}) {
        for (const OracleRepair& repair : oracle_walk(input, rules).repairs) ++(repair.arrays > 0 ? split : kept);
        for (const std::size_t count : {2, 3, 8}) {
            SCOPED_TRACE(std::to_string(count) + " stretches, limit " + std::to_string(rules.max_arrays));
            const std::vector<std::uint64_t> starts = plan_stretches(source, input.size(), count);
            ASSERT_EQ(starts.size(), count);
            bool all_counted = false;
            EXPECT_EQ(compare_stretches_with_oracle(input, starts, {}, &all_counted, rules), "");
            EXPECT_TRUE(all_counted);
        }
    }
    EXPECT_GT(split, 0U);
    EXPECT_GT(kept, 0U);
}

// Arrays to split whose COLROW holds 4-byte counts, after many records
// (ELFLAGS, PLEX, SNAME, STRANS, MAG, ANGLE): many even shares of the
// library fall between an AREF and its COLROW. Each guessed start must be
// moved past that element's ENDEL, framing the COLROW as the walk does, so
// that every start is the record after an ENDEL and every stretch counts.
TEST(StretchesAgainstOracle, GuessedStartsBeforeA12ByteColrowMovePastTheElement) {
    const Bytes before = concat({elflags, plex, sname, strans, mag, angle});
    const Bytes array = aref_element(before, colrow12(70000, 3), xy3(0, 0, 70000, 0, 0, 3), {});
    const std::size_t colrow_at = aref_head.size() + before.size(); // within the array
    Bytes input = header;
    std::vector<std::uint64_t> element_ends;
    std::vector<std::uint64_t> arrays;
    while (input.size() < (std::size_t{256} << 10)) {
        arrays.push_back(input.size());
        input = concat({input, array});
        element_ends.push_back(input.size());
        input = concat({input, boundary});
        element_ends.push_back(input.size());
    }
    input = concat({input, endlib});
    MemoryPositionalSource source(input);
    std::size_t before_colrow = 0; // shares that fell between an AREF and its COLROW
    for (std::size_t count = 2; count <= 16; ++count) {
        SCOPED_TRACE(count);
        for (std::size_t k = 1; k < count; ++k) {
            const std::uint64_t share = input.size() / count * k;
            const auto in = std::upper_bound(arrays.begin(), arrays.end(), share) - 1;
            if (share > *in && share < *in + colrow_at) ++before_colrow;
        }
        const std::vector<std::uint64_t> starts = plan_stretches(source, input.size(), count);
        ASSERT_EQ(starts.size(), count);
        for (std::size_t k = 1; k < count; ++k)
            EXPECT_TRUE(std::binary_search(element_ends.begin(), element_ends.end(), starts[k])) << starts[k];
        bool all_counted = false;
        EXPECT_EQ(compare_stretches_with_oracle(input, starts, {}, &all_counted), "");
        EXPECT_TRUE(all_counted);
    }
    EXPECT_GT(before_colrow, 10U);
}

// A file that shrinks after its stretches were planned, to end at a record
// boundary inside the first stretch: the walk is the model's walk of the
// shorter input, whatever the later stretches find (nothing) there. Cut
// after each kind of element, with and without --split-unsigned.
TEST(StretchesAgainstOracle, InputEndingInsideTheFirstStretchAfterThePlan) {
    const Bytes elements[] = {aref(colrow12(3, 5)), boundary,
                              aref_element(sname, colrow12(70000, 3), xy3(0, 0, 70000, 0, 0, 3), {}),
                              aref_element(sname, colrow8(40000, 2), xy3(0, 0, 80000, 0, 0, 6), {}), endlib};
    Bytes input = header;
    std::vector<std::size_t> boundaries; // where an element ends
    while (input.size() < (std::size_t{512} << 10)) {
        const Bytes& element = elements[boundaries.size() % 4];
        input.insert(input.end(), element.begin(), element.end());
        boundaries.push_back(input.size());
    }
    input = concat({input, endlib});
    MemoryPositionalSource planned(input);
    const std::vector<std::uint64_t> starts = plan_stretches(planned, input.size(), 4);
    ASSERT_EQ(starts.size(), 4U);
    std::vector<std::size_t> cuts = {header.size()};
    for (std::size_t i = 0; i < 8; ++i) cuts.push_back(boundaries[i]); // after each kind, twice
    cuts.push_back(*(std::lower_bound(boundaries.begin(), boundaries.end(), starts[1]) - 1)); // just before stretch 1
    for (const SplitRules& rules : {SplitRules{}, SplitRules{.split_unsigned = true}}) {
        for (const std::size_t cut : cuts) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            ASSERT_LT(cut, starts[1]);
            const Bytes shorter = concat({Bytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut)),
                                          cut % 2 == 0 ? endlib : Bytes{}});
            MemoryPositionalSource source(shorter);
            RecordingStretches listeners(starts.size());
            const StretchWalk walked = walk_stretches(source, starts, listeners, {}, rules, 0);
            EXPECT_EQ(compare_walk_with_oracle(shorter, oracle_walk(shorter, rules), listeners.counted(walked.counted),
                                               walked.result, false),
                      "");
        }
    }
}

// The fuzzer's saved inputs, with the stretch starts each one chooses.
TEST(StretchesAgainstOracle, SavedFuzzCorpus) {
    for (const auto& entry : fs::directory_iterator(FUZZ_CORPUS_DIR)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const FuzzCase c = decode_fuzz_case(data.data(), data.size());
        EXPECT_EQ(compare_stretches_with_oracle(c.input, fuzz_stretch_starts(c), c.setup.shape), "")
            << entry.path().filename();
    }
}

} // namespace
} // namespace strmfix::testing
