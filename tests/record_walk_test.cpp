// The record walk on bytes in memory: every case runs with the input cut into
// slices of many sizes, so that words and records straddle block boundaries.
#include "gds_bytes.hpp"
#include "memory_io.hpp"
#include "walk/record_copier.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace strmfix::testing {
namespace {

// One case of the parameterized walk. `repairs` is checked against both the listener's reports and
// `colrow_count`, and `lossy` against `lossy_count`. `cut_record_offset` is compared with
// `record_offset` only when `end` is `RunEnd::inside_record`, so other cases leave it 0.
struct WalkCase {
    std::string name;
    Bytes input;
    Bytes expected;
    std::size_t repairs;
    std::size_t lossy;
    RunEnd end;
    std::uint64_t cut_record_offset; // for RunEnd::inside_record
};

// GoogleTest finds this `PrintTo` overload for the parameter, so a failure names the case instead
// of dumping its input and expected bytes.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

// `sound_library` is both input and expected output of several cases: the defective AREF library
// must come out as exactly this. In the lossy cases only the low 16 bits survive: 70000 is
// 0x11170, so 0x1170 = 4464 columns remain, one repair and one lossy. For 0x10002 and 0x30004 the
// counts become 2 and 4, still one lossy record. A length word of 2 or 3 spans only itself, and
// one of 5 spans itself and two more bytes. The cut offsets 4 and 6 are where the unfinished
// record starts: right after ENDLIB or after the header.
std::vector<WalkCase> walk_cases() {
    // Built from an 8-byte COLROW, so it is already sound and passes unchanged.
    const Bytes sound_library = concat({header, boundary, aref(colrow8(3, 5)), boundary, endlib});
    return {
        {"empty input", {}, {}, 0, 0, RunEnd::clean, 0},
        {"sound library unchanged", sound_library, sound_library, 0, 0, RunEnd::clean, 0},
        {"12-byte COLROW repaired", colrow12(3, 5), colrow8(3, 5), 1, 0, RunEnd::clean, 0},
        {"defective AREF in a library",
         concat({header, boundary, aref(colrow12(3, 5)), boundary, endlib}), sound_library, 1, 0,
         RunEnd::clean, 0},
        {"counts with the high bit set", aref(colrow12(65535, 32768)), aref(colrow8(65535, 32768)),
         1, 0, RunEnd::clean, 0},
        {"repairs in sequence",
         concat({aref(colrow12(1, 1)), aref(colrow8(2, 2)), aref(colrow12(7, 9)), aref(colrow12(1000, 1000))}),
         concat({aref(colrow8(1, 1)), aref(colrow8(2, 2)), aref(colrow8(7, 9)), aref(colrow8(1000, 1000))}),
         3, 0, RunEnd::clean, 0},
        {"count over 16 bits keeps its low word", aref(colrow12(70000, 3)), aref(colrow8(70000 & 0xFFFF, 3)),
         1, 1, RunEnd::clean, 0},
        {"counts over 16 bits before a foreign record", concat({colrow12(0x10002, 0x30004), endlib}),
         concat({colrow8(2, 4), endlib}), 1, 1, RunEnd::clean, 0},
        {"COLROW of another data type", concat({{0x00, 0x08, 0x13, 0x03}, int4(3), endlib}),
         concat({{0x00, 0x08, 0x13, 0x03}, int4(3), endlib}), 0, 0, RunEnd::clean, 0},
        {"COLROW of another length", concat({{0x00, 0x0C, 0x13, 0x02}, int4(3), int4(5), endlib}),
         concat({{0x00, 0x0C, 0x13, 0x02}, int4(3), int4(5), endlib}), 0, 0, RunEnd::clean, 0},
        {"zero padding after ENDLIB", concat({sound_library, zeros(2048 - sound_library.size() % 2048)}),
         concat({sound_library, zeros(2048 - sound_library.size() % 2048)}), 0, 0, RunEnd::clean, 0},
        {"padding of odd length", concat({endlib, zeros(5)}), concat({endlib, zeros(5)}), 0, 0,
         RunEnd::clean, 0},
        {"length word 0 passes the rest", concat({endlib, zeros(2), colrow12(3, 5)}),
         concat({endlib, zeros(2), colrow12(3, 5)}), 0, 0, RunEnd::clean, 0},
        {"length word 1 passes the rest", concat({word(1), colrow12(3, 5), {0x07}}),
         concat({word(1), colrow12(3, 5), {0x07}}), 0, 0, RunEnd::clean, 0},
        {"length word 2 stands alone", concat({word(2), colrow12(3, 5)}), concat({word(2), colrow8(3, 5)}),
         1, 0, RunEnd::clean, 0},
        {"length word 3 stands alone", concat({word(3), colrow12(3, 5)}), concat({word(3), colrow8(3, 5)}),
         1, 0, RunEnd::clean, 0},
        {"length word 5 takes two words", concat({word(5), {0xAA, 0xBB}, colrow12(3, 5)}),
         concat({word(5), {0xAA, 0xBB}, colrow8(3, 5)}), 1, 0, RunEnd::clean, 0},
        {"record over 32 KiB is skipped whole", concat({long_record(0xFFFE), colrow12(3, 5)}),
         concat({long_record(0xFFFE), colrow8(3, 5)}), 1, 0, RunEnd::clean, 0},
        {"odd byte after the last record", concat({endlib, {0x07}}), concat({endlib, {0x07}}), 0, 0,
         RunEnd::inside_record, 4},
        {"input ends inside a record", concat({header, {0x00, 0x0C, 0x05, 0x02, 0x00}}),
         concat({header, {0x00, 0x0C, 0x05, 0x02, 0x00}}), 0, 0, RunEnd::inside_record, 6},
        {"input ends inside a 12-byte COLROW", without_last(concat({header, colrow12(3, 5)}), 4),
         without_last(concat({header, colrow12(3, 5)}), 4), 0, 0, RunEnd::inside_record, 6},
        {"input ends inside a length word", concat({header, {0x00}}), concat({header, {0x00}}), 0, 0,
         RunEnd::inside_record, 6},
        {"sound COLROW at the end of the input", concat({header, colrow8(3, 5)}),
         concat({header, colrow8(3, 5)}), 0, 0, RunEnd::inside_record, 6},
    };
}

// Slice patterns: whole blocks, single bytes, and sizes that put every
// boundary at every position of a 12-byte COLROW and of a length word.
const std::vector<std::vector<std::size_t>> slicings = {
    {65536}, {1}, {2}, {3}, {5}, {7}, {11}, {12}, {13}, {1, 12, 2, 30, 4, 3}, {4093},
};

// Runs each `WalkCase` from `walk_cases()` as its own named test.
class RecordWalk : public ::testing::TestWithParam<WalkCase> {};

// The tool's walk, and lanes over stretches of a few bytes, so that even
// these small cases have chains that start at guessed boundaries.
const std::vector<WalkShape> shapes = {WalkShape{}, WalkShape{4, 1}, WalkShape{max_lanes, 1}};

// Each case runs 11 slicings × 3 sink block sizes × 3 shapes, that is 99 runs, and every run must
// agree on output, repairs and end.
TEST_P(RecordWalk, OutputRepairsAndEndAreTheSameForEverySlicing) {
    const WalkCase& c = GetParam();
    for (const auto& slicing : slicings) {
        for (const std::size_t block_size : {std::size_t{65536}, std::size_t{1}, std::size_t{13}}) {
            for (const WalkShape& shape : shapes) {
                // A slicing is named only by its first size, so `{1}` and `{1, 12, 2, 30, 4, 3}`
                // both trace as first slice 1.
                SCOPED_TRACE("first slice " + std::to_string(slicing.front()) + ", block size " +
                             std::to_string(block_size) + ", lanes " + std::to_string(shape.lanes));
                // Source, sink and listener are made anew for each run so that nothing read or
                // counted carries over between runs.
                SlicedSource source(c.input, slicing);
                MemorySink sink(block_size);
                RecordingListener listener;
                const RunResult result = run_copy(source, sink, listener, shape, SplitRules{});

                EXPECT_EQ(sink.output, c.expected);
                EXPECT_EQ(listener.repairs.size(), c.repairs);
                EXPECT_EQ(result.colrow_count, c.repairs);
                EXPECT_EQ(result.lossy_count, c.lossy);
                EXPECT_EQ(result.end, c.end);
                // Every byte of the input is read even when the run ends inside a record.
                EXPECT_EQ(result.bytes_read, c.input.size());
                // `record_offset` has meaning only when the input stops inside a record.
                if (c.end == RunEnd::inside_record) {
                    EXPECT_EQ(result.record_offset, c.cut_record_offset);
                }
                // The sink is finished exactly once whatever the end, clean or cut.
                EXPECT_EQ(sink.finish_calls, 1);
            }
        }
    }
}

// The fourth argument gives each instance a GoogleTest name made by `test_name` from the case's
// readable name.
INSTANTIATE_TEST_SUITE_P(Cases, RecordWalk, ::testing::ValuesIn(walk_cases()),
                         [](const ::testing::TestParamInfo<WalkCase>& info) { return test_name(info.param.name); });

// After a length word of 0 or 1 nothing more is framed: zero bytes after a 0
// are padding, anything else is copied unchecked and reported with where it
// starts, wherever blocks and lanes cut the input. Whether the library
// ended with ENDLIB is told by the record before that word, whatever type
// bytes the word carries: those of an AREF or a COLROW take the lanes'
// careful step, any others their fast one.
TEST(RecordWalkRest, UncheckedRestIsReportedWithItsLengthWord) {
    // The library here has no ENDLIB, so each case decides what follows its last AREF: ENDLIB, a
    // boundary, padding or a stray length word.
    const Bytes library = concat({header, boundary, aref(colrow8(3, 5))});
    // `offset` is where the unchecked rest begins, that is, the position of the 0 or 1 length
    // word, and `length` is that word's value.
    const struct {
        const char* name;
        Bytes input;
        bool unchecked;
        std::uint64_t offset;
        std::uint16_t length;
        bool ends_with_endlib;
    } cases[] = {
        {"zero padding", concat({library, endlib, zeros(300)}), false, 0, 0, true},
        {"a 0 before data", concat({library, zeros(40), colrow12(3, 5), zeros(9)}), true, library.size(), 0, false},
        {"a 0 before a late stray byte", concat({library, zeros(299), {0x01}}), true, library.size(), 0, false},
        {"a length word of 1", concat({library, word(1), zeros(200)}), true, library.size(), 1, false},
        {"a 0 with AREF's type after ENDLIB", concat({library, endlib, {0x00, 0x00, 0x0B, 0x00}, zeros(300)}), true,
         library.size() + endlib.size(), 0, true},
        {"a 1 with COLROW's type after ENDLIB", concat({library, endlib, {0x00, 0x01, 0x13, 0x02}, zeros(300)}),
         true, library.size() + endlib.size(), 1, true},
        {"a 0 with COLROW's type after a boundary", concat({library, boundary, {0x00, 0x00, 0x13, 0x02}, zeros(300)}),
         true, library.size() + boundary.size(), 0, false},
        {"a 0 with another type after ENDLIB", concat({library, endlib, {0x00, 0x00, 0x06, 0x06}, zeros(300)}), true,
         library.size() + endlib.size(), 0, true},
    };
    // The sink block size stays at 64 here, and only slicings and lane shapes vary.
    for (const auto& c : cases) {
        for (const auto& slicing : slicings) {
            for (const WalkShape& shape : shapes) {
                SCOPED_TRACE(std::string(c.name) + ", first slice " + std::to_string(slicing.front()) +
                             ", lanes " + std::to_string(shape.lanes));
                SlicedSource source(c.input, slicing);
                MemorySink sink(64);
                RecordingListener listener;
                const RunResult result = run_copy(source, sink, listener, shape, SplitRules{});

                // An unchecked rest is still copied byte for byte, and the run still ends clean.
                // Even the COLROW after "a 0 before data" is left unrepaired.
                EXPECT_EQ(sink.output, c.input);
                EXPECT_EQ(result.end, RunEnd::clean);
                // In the cases with AREF's or COLROW's type, the word's nonzero type byte stops
                // the zeros from counting as padding, so the rest is unchecked.
                EXPECT_EQ(result.unchecked_rest, c.unchecked);
                EXPECT_EQ(result.unchecked_offset, c.offset);
                EXPECT_EQ(result.unchecked_length, c.length);
                EXPECT_EQ(result.ends_with_endlib, c.ends_with_endlib);
            }
        }
    }
}

// Offsets in the reports are positions in the input, not the output. The index counts repairs
// only, so the sound COLROW between the two defective ones is not counted.
TEST(RecordWalkRepairs, ReportEachRecordWithItsOffsetIndexAndFullCounts) {
    const Bytes input = concat({header, aref(colrow12(3, 5)), boundary, aref(colrow8(4, 4)),
                                aref(colrow12(0x12345, 2)), endlib});
    // Offset of the first defective COLROW: it comes right after the header and the AREF's head
    // and SNAME records.
    const std::uint64_t first = header.size() + aref_head.size() + sname.size();
    // Skip the header, the first AREF, the boundary and the second AREF. Its 8-byte COLROW makes
    // it 4 bytes shorter than `aref(colrow12(3, 5))`, hence `2 * … - 4`. Then add the AREF head
    // and SNAME of the third AREF again, which is `first - header.size()`.
    const std::uint64_t second =
        header.size() + 2 * aref(colrow12(3, 5)).size() + boundary.size() - 4 + first - header.size();

    for (const auto& slicing : slicings) {
        SlicedSource source(input, slicing);
        MemorySink sink(64);
        RecordingListener listener;
        run_copy(source, sink, listener, WalkShape{}, SplitRules{});

        ASSERT_EQ(listener.repairs.size(), 2U);
        EXPECT_EQ(listener.repairs[0].offset, first);
        EXPECT_EQ(listener.repairs[0].index, 0U);
        EXPECT_EQ(listener.repairs[0].columns, 3U);
        EXPECT_EQ(listener.repairs[0].rows, 5U);
        EXPECT_FALSE(listener.repairs[0].lossy());
        EXPECT_EQ(listener.repairs[1].offset, second);
        EXPECT_EQ(listener.repairs[1].index, 1U);
        // The report keeps the full 0x12345 columns even though the output holds only the low
        // word, which is why this repair is lossy.
        EXPECT_EQ(listener.repairs[1].columns, 0x12345U);
        EXPECT_EQ(listener.repairs[1].rows, 2U);
        EXPECT_TRUE(listener.repairs[1].lossy());
    }
}

// Repairs 3 COLROWs, then walks the repaired output again, with a different slicing, and expects
// it back unchanged with nothing repaired.
TEST(RecordWalkRepairs, OutputOfARepairPassesThroughUnchanged) {
    const Bytes defective = concat({header, boundary, aref(colrow12(3, 5)), aref(colrow12(65535, 1)),
                                    aref(colrow12(1, 40000)), endlib, zeros(4)});
    SlicedSource first_source(defective, {7});
    MemorySink first_sink(100);
    RecordingListener first_listener;
    run_copy(first_source, first_sink, first_listener, WalkShape{}, SplitRules{});
    // All three arrays are repaired: 3×5, 65535×1 and 1×40000.
    ASSERT_EQ(first_listener.repairs.size(), 3U);

    SlicedSource second_source(first_sink.output, {5});
    MemorySink second_sink(100);
    RecordingListener second_listener;
    const RunResult again = run_copy(second_source, second_sink, second_listener, WalkShape{}, SplitRules{});
    EXPECT_EQ(second_sink.output, first_sink.output);
    EXPECT_EQ(again.colrow_count, 0U);
    // What is told is the two arrays whose well-formed counts, read
    // unsigned, are over 32767, which --split-unsigned would not split
    // (their steps do not divide): no repair.
    ASSERT_EQ(second_listener.repairs.size(), 2U);
    // Only the arrays with 65535 columns and 40000 rows are reported; 3 and 5 are under 32768.
    for (const Repair& repair : second_listener.repairs) {
        EXPECT_TRUE(repair.well_formed);
        EXPECT_EQ(repair.kept_why, KeptWhy::steps_inexact);
    }
    EXPECT_EQ(again.unsigned_kept_count, 2U);
    EXPECT_EQ(again.end, RunEnd::clean);
}

// A block's repairs go out as pieces of it around the 4 bytes each drops;
// where they lie close together the block is closed up and goes as one
// piece, so that a block waiting to be written holds no long list. Either
// way every repair is made and nothing else moves.
TEST(RecordWalkRepairs, RepairsCloseTogetherGoAsOnePiecePerBlock) {
    // `one_piece` says whether every block must go to the sink as a single piece.
    struct PieceCase {
        const char* name;
        Bytes between; // the records after each AREF element
        bool one_piece;
    };
    // 40 boundaries between arrays put each defective COLROW far from the next.
    Bytes far_apart;
    for (int i = 0; i < 40; ++i) far_apart = concat({far_apart, boundary});
    const PieceCase cases[] = {{"nothing but AREF elements", {}, true},
                               {"arrays far apart", far_apart, false}};
    for (const PieceCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes defective = header, sound = header;
        // 300 arrays, each with a 12-byte COLROW, so each of the 300 is repaired and each drops 4
        // bytes.
        for (std::uint16_t i = 1; i <= 300; ++i) {
            defective = concat({defective, aref(colrow12(i, 3)), c.between});
            sound = concat({sound, aref(colrow8(i, 3)), c.between});
        }
        defective = concat({defective, endlib});
        sound = concat({sound, endlib});
        // Source slices and sink blocks are both 4096 bytes, so many repairs fall in one block.
        SlicedSource source(defective, {4096});
        MemorySink sink(4096);
        RecordingListener listener;
        run_copy(source, sink, listener, WalkShape{}, SplitRules{});

        EXPECT_EQ(sink.output, sound);
        EXPECT_EQ(listener.repairs.size(), 300U);
        // Dense repairs must go as one piece per block; sparse ones must go as more than one.
        EXPECT_EQ(sink.most_pieces == 1, c.one_piece) << sink.most_pieces << " pieces";
    }
}

// The read fails 7 bytes into the 12-byte COLROW, with EIO as the error the test expects. The
// bytes held back before the failure are still written, unrepaired, and no repair is reported.
TEST(RecordWalkErrors, ReadErrorKeepsEverythingReadBeforeIt) {
    const Bytes input = concat({header, aref(colrow12(3, 5)), endlib});
    // Fail inside the 12-byte COLROW, while its first bytes are held back.
    const std::size_t fail_after = header.size() + aref_head.size() + sname.size() + 7;
    SlicedSource source(input, {3}, fail_after);
    MemorySink sink(64);
    RecordingListener listener;
    const RunResult result = run_copy(source, sink, listener, WalkShape{}, SplitRules{});

    EXPECT_EQ(result.end, RunEnd::read_error);
    EXPECT_EQ(result.error, EIO);
    EXPECT_EQ(result.bytes_read, fail_after);
    EXPECT_EQ(sink.output, Bytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(fail_after)));
    EXPECT_TRUE(listener.repairs.empty());
}

// The sink fails with ENOSPC, as the expected error shows. Reading stops after two 16-byte slices,
// 32 bytes, and the sink is still finished once.
TEST(RecordWalkErrors, WriteErrorStopsTheRun) {
    const Bytes input = concat({header, boundary, boundary, boundary, endlib});
    SlicedSource source(input, {16});
    MemorySink sink(16, 20);
    RecordingListener listener;
    const RunResult result = run_copy(source, sink, listener, WalkShape{}, SplitRules{});

    EXPECT_EQ(result.end, RunEnd::write_error);
    EXPECT_EQ(result.error, ENOSPC);
    EXPECT_EQ(result.bytes_read, 32U);
    EXPECT_EQ(sink.finish_calls, 1);
}

} // namespace
} // namespace strmfix::testing
