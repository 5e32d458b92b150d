#include "walk/record_copier.hpp"

#include <algorithm>
#include <bit>
#include <array>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace strmfix {

namespace {

// Big-endian 16-bit words, the unit of GDSII framing.
std::uint16_t read_word(const std::byte* p) noexcept {
    return static_cast<std::uint16_t>((std::to_integer<unsigned>(p[0]) << 8) |
                                      std::to_integer<unsigned>(p[1]));
}

void write_word(std::byte* p, std::uint16_t word) noexcept {
    p[0] = static_cast<std::byte>(word >> 8);
    p[1] = static_cast<std::byte>(word & 0xFF);
}

// A record's length word and type word as one value, length in the high half.
std::uint32_t read_head(const std::byte* p) noexcept {
    std::uint32_t raw;
    std::memcpy(&raw, p, sizeof raw);
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(raw);
    return raw;
}

// Record type 0x13 (COLROW) with data type 0x02 (2-byte integers).
constexpr std::uint16_t colrow_type_word = 0x1302;
// Header of the 3-point XY record (type 0x10, data type 0x03) that follows
// COLROW in every AREF; seeing it after 4 data bytes marks a sound COLROW.
constexpr std::uint16_t aref_xy_length_word = 0x001C;
constexpr std::uint16_t aref_xy_type_word = 0x1003;

// A COLROW record whose decision needs its 12 bytes at hand; fewer may be
// held back at the end of a block until the next one arrives.
constexpr std::size_t colrow_defective_size = 12;
constexpr std::size_t max_held_back = colrow_defective_size - 1;
static_assert(max_held_back <= block_headroom);
// A repair keeps 8 of the 12 bytes and drops the rest.
constexpr std::size_t colrow_kept_size = 8;

// How the record at hand is taken.
enum class RecordAction : std::uint8_t {
    pass,      // copy `size` bytes unchanged
    repair,    // a 12-byte COLROW: keep the low-order word of each count
    wait,      // too few bytes at hand to decide
    pass_rest, // length word 0 or 1: no further record can be framed
};

struct RecordStep {
    RecordAction action;
    std::uint32_t size; // bytes of input the action covers
};

// Decides how to take the record that starts at `p`, of which `avail` bytes
// are at hand. Records with an odd length word are taken as whole words, so
// their last byte starts the next length word, as word-based readers do.
inline RecordStep frame_record(const std::byte* p, std::size_t avail) noexcept {
    if (avail < 2) return {RecordAction::wait, 0};
    const std::uint32_t length = read_word(p);
    if (length == 8) [[unlikely]] {
        if (avail < 4) return {RecordAction::wait, 0};
        if (read_word(p + 2) == colrow_type_word) {
            if (avail < colrow_defective_size) return {RecordAction::wait, 0};
            const std::uint16_t high_columns = read_word(p + 4);
            const std::uint16_t high_rows = read_word(p + 8);
            const bool counts_fit = high_columns == 0 && high_rows == 0;
            const bool xy_follows = high_rows == aref_xy_length_word &&
                                    read_word(p + 10) == aref_xy_type_word;
            if (counts_fit || !xy_follows)
                return {RecordAction::repair, colrow_defective_size};
            // Already well formed: the XY record starts after 4 data bytes.
        }
    }
    if (length < 2) [[unlikely]] return {RecordAction::pass_rest, 0};
    return {RecordAction::pass, length & ~1U};
}

// The fast step below leaves two kinds of record to frame_record: a COLROW
// head (length 8, type 0x1302) and a length word of 0 or 1, the heads below
// this value. Every other record is passed by its length word alone.
constexpr std::uint32_t colrow_head = (std::uint32_t{8} << 16) | colrow_type_word;
constexpr std::uint32_t first_framed_head = std::uint32_t{2} << 16;

// Telling a record boundary from data, for where a later chain starts. The
// data type that each record type carries in streams that writers emit;
// types that no writer emits are left out, so a guess never lands on them.
constexpr std::uint8_t unused_type = 0xFF;
constexpr std::uint8_t none = unused_type;
constexpr std::array<std::uint8_t, 0x3C> data_type_of = {
    0x02, 0x02, 0x06, 0x05, 0x00, 0x02, 0x06, 0x00, // HEADER BGNLIB LIBNAME UNITS ENDLIB BGNSTR STRNAME ENDSTR
    0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x03, // BOUNDARY PATH SREF AREF TEXT LAYER DATATYPE WIDTH
    0x03, 0x00, 0x06, 0x02, 0x00, 0x00, 0x02, 0x01, // XY ENDEL SNAME COLROW TEXTNODE NODE TEXTTYPE PRESENTATION
    none, 0x06, 0x01, 0x05, 0x05, none, none, 0x06, // SPACING STRING STRANS MAG ANGLE UINTEGER USTRING REFLIBS
    0x06, 0x02, 0x02, 0x06, 0x06, 0x02, 0x01, 0x03, // FONTS PATHTYPE GENERATIONS ATTRTABLE STYPTABLE STRTYPE
                                                    // ELFLAGS ELKEY
    none, none, 0x02, 0x02, 0x06, 0x00, 0x02, 0x03, // LINKTYPE LINKKEYS NODETYPE PROPATTR PROPVALUE BOX BOXTYPE PLEX
    0x03, 0x03, 0x02, 0x02, 0x01, 0x03, 0x02, 0x06, // BGNEXTN ENDEXTN TAPENUM TAPECODE STRCLASS RESERVED FORMAT MASK
    0x00, 0x02, 0x06, 0x02,                         // ENDMASKS LIBDIRSIZE SRFNAME LIBSECUR
};
// Bytes per item of each data type: no data, bit array, 2- and 4-byte
// integers, 4- and 8-byte reals, and ASCII (padded to whole words).
constexpr std::array<std::uint8_t, 7> item_size_of = {0, 2, 2, 4, 4, 8, 2};

bool plausible_head(std::uint32_t head) noexcept {
    const std::uint32_t length = head >> 16;
    const std::uint32_t type = (head >> 8) & 0xFF;
    const std::uint32_t data_type = head & 0xFF;
    if (length < 4 || type >= data_type_of.size() || data_type_of[type] != data_type ||
        data_type >= item_size_of.size())
        return false;
    const std::uint32_t data = length - 4;
    const std::uint32_t item = item_size_of[data_type];
    return item == 0 ? data == 0 : data % item == 0;
}

// A guessed boundary must start this many well-formed records in a row.
constexpr std::size_t guess_records_checked = 4;
// How far past the even split point a guess is looked for.
constexpr std::size_t guess_window = 512;
constexpr std::size_t max_lanes = 4;

// Whether the chain from `at` runs through guess_records_checked records that
// all look well formed, each starting before `limit`.
bool plausible_chain(const std::byte* base, std::size_t at, std::size_t limit) noexcept {
    for (std::size_t i = 0; i < guess_records_checked; ++i) {
        if (at >= limit) return false;
        if (!plausible_head(read_head(base + at))) return false;
        at += frame_record(base + at, colrow_defective_size).size;
    }
    return true;
}

// One record chain over part of a block. Offsets count from the start of
// the block's walk; a lane only starts records before `limit`, and every
// such record has colrow_defective_size bytes at hand.
struct Lane {
    std::size_t at;    // the next record
    std::size_t last;  // the record before it
    std::size_t limit; // the lane stops at its first record at or past this
    bool rest;         // stopped at a length word of 0 or 1
    std::vector<std::size_t>* repairs;
};

// A COLROW head or a length word below 2, decided by frame_record. Out of
// line, so that the loops of the fast step keep their lanes in registers.
[[gnu::noinline]] void take_rare_record(const std::byte* base, Lane& lane) {
    const RecordStep step = frame_record(base + lane.at, colrow_defective_size);
    if (step.action == RecordAction::pass_rest) {
        lane.rest = true;
        lane.limit = lane.at;
        return;
    }
    if (step.action == RecordAction::repair) lane.repairs->push_back(lane.at);
    lane.at += step.size;
}

// Lanes side by side: each load of a length word waits on the one before
// it in its chain, so independent chains fill each other's waits. Stops
// once any lane has passed its limit; every lane must start below it. The
// lanes are spelled out (a pack, not a loop) so that their offsets stay in
// registers.
template <std::size_t... I>
void walk_lanes(const std::byte* base, Lane* const* lanes, std::index_sequence<I...>) {
    std::size_t at[] = {lanes[I]->at...};
    std::size_t last[] = {lanes[I]->at...};
    const auto step = [&](std::size_t i) {
        const std::uint32_t head = read_head(base + at[i]);
        last[i] = at[i];
        if (head == colrow_head || head < first_framed_head) [[unlikely]] {
            lanes[i]->at = at[i];
            take_rare_record(base, *lanes[i]);
            at[i] = lanes[i]->at;
        } else {
            at[i] += (head >> 16) & ~std::uint32_t{1};
        }
        return static_cast<unsigned>(at[i] < lanes[i]->limit);
    };
    // Every lane steps before the test: & and not &&.
    while ((step(I) & ...) != 0) {
    }
    ((lanes[I]->at = at[I], lanes[I]->last = last[I]), ...);
}

// Walks every lane until it has passed its limit.
void walk_to_limits(const std::byte* base, std::span<Lane> lanes) {
    std::array<Lane*, max_lanes> going{};
    std::size_t count = 0;
    for (Lane& lane : lanes)
        if (lane.at < lane.limit) going[count++] = &lane;
    while (count > 0) {
        switch (count) {
        case 1: walk_lanes(base, going.data(), std::make_index_sequence<1>{}); break;
        case 2: walk_lanes(base, going.data(), std::make_index_sequence<2>{}); break;
        case 3: walk_lanes(base, going.data(), std::make_index_sequence<3>{}); break;
        default: walk_lanes(base, going.data(), std::make_index_sequence<4>{}); break;
        }
        const auto done = [](const Lane* lane) { return lane->at >= lane->limit; };
        count = static_cast<std::size_t>(std::remove_if(going.begin(), going.begin() + count, done) - going.begin());
    }
}

// Where the fast walk of a block left the chain.
struct ChainEnd {
    std::size_t at;   // the next record
    std::size_t last; // the record before it
    bool rest;        // `at` holds a length word of 0 or 1
};

// How the input ended, as seen by the copier.
struct WalkEnd {
    bool inside_record;          // cut short: not at a record boundary
    std::uint64_t record_offset; // where the cut record starts
};

// Walks the record chain across blocks of input, repairing as it goes.
class RecordCopier {
public:
    RecordCopier(RepairListener& listener, const WalkShape& shape) noexcept : listener_(listener), shape_(shape) {}

    // Places the bytes held back from the previous block just before `data`
    // (which must have block_headroom bytes free in front) and returns where
    // the walk of this block begins.
    std::byte* prepend_held_back(std::byte* data) noexcept;

    // Walks [begin, end), the input that follows everything walked before,
    // repairs in place and returns the output as pieces of [begin, end).
    // Undecided bytes at the end are held back for the next block.
    std::span<const Piece> walk(std::byte* begin, std::byte* end);

    WalkEnd end_of_input() const noexcept;
    void add_to(RunResult& result) const noexcept;

private:
    // Follows the chain from `start` while records start before `safe`,
    // in lanes as the shape allows; repairs go to repairs_.
    ChainEnd walk_fast(const std::byte* base, std::size_t start, std::size_t safe);
    void start_rest(const std::byte* begin, std::size_t at, const std::byte* end) noexcept;
    // After a length word of 0 or 1 nothing more can be framed; zero bytes
    // after a 0 are padding to a block size, anything else goes unchecked.
    void watch_rest(const std::byte* begin, const std::byte* end) noexcept;
    // Repairs the records in repairs_, reports them, and lists the output
    // of [begin, begin + end) without the bytes they drop.
    std::span<const Piece> repair_and_list(std::byte* begin, std::size_t end);

    RepairListener& listener_;
    WalkShape shape_;
    std::uint64_t offset_ = 0;        // input offset of the next byte to walk
    std::uint64_t record_offset_ = 0; // start of the record being passed
    std::uint32_t to_pass_ = 0;       // bytes of that record still to come
    bool pass_rest_ = false;
    bool unchecked_ = false;
    std::uint64_t rest_offset_ = 0; // where the length word of 0 or 1 stands
    std::uint16_t rest_length_ = 0;
    std::uint64_t colrow_count_ = 0;
    std::uint64_t lossy_count_ = 0;
    std::byte held_[max_held_back] = {};
    std::size_t held_size_ = 0;
    // Per block: the offsets of the records to repair, those that the later
    // lanes found, and the output pieces.
    std::vector<std::size_t> repairs_;
    std::array<std::vector<std::size_t>, max_lanes> lane_repairs_;
    std::vector<Piece> pieces_;
};

std::byte* RecordCopier::prepend_held_back(std::byte* data) noexcept {
    std::byte* begin = data - held_size_;
    std::memcpy(begin, held_, held_size_);
    return begin;
}

ChainEnd RecordCopier::walk_fast(const std::byte* base, std::size_t start, std::size_t safe) {
    // Later lanes start at guessed boundaries near even split points. A
    // boundary is at an even offset of the input, as every record framed
    // is a whole number of words.
    const std::size_t stretch = safe - start;
    const std::size_t lanes_wanted =
        std::clamp<std::size_t>(stretch / std::max<std::size_t>(shape_.min_lane_bytes, 1), 1,
                                std::clamp<std::size_t>(shape_.lanes, 1, max_lanes));
    std::array<std::size_t, max_lanes + 1> starts{start};
    std::size_t lanes = 1;
    for (std::size_t k = 1; k < lanes_wanted; ++k) {
        std::size_t guess = start + stretch / lanes_wanted * k;
        guess += (offset_ + guess) & 1;
        const std::size_t next_split = start + stretch / lanes_wanted * (k + 1);
        const std::size_t window_end = std::min({guess + guess_window, next_split, safe});
        for (; guess < window_end; guess += 2) {
            if (plausible_chain(base, guess, safe)) {
                starts[lanes++] = guess;
                break;
            }
        }
    }
    starts[lanes] = safe;

    std::array<Lane, max_lanes> lane{};
    for (std::size_t k = 0; k < lanes; ++k) {
        std::vector<std::size_t>* repairs = k == 0 ? &repairs_ : &lane_repairs_[k];
        if (k > 0) repairs->clear();
        lane[k] = {starts[k], starts[k], starts[k + 1], false, repairs};
    }
    walk_to_limits(base, {lane.data(), lanes});

    // A later lane counts only if the chain lands exactly on its start;
    // otherwise its stretch is walked again from where the chain stands.
    ChainEnd chain{lane[0].at, lane[0].last, lane[0].rest};
    for (std::size_t k = 1; k < lanes && !chain.rest; ++k) {
        if (chain.at == starts[k]) {
            repairs_.insert(repairs_.end(), lane_repairs_[k].begin(), lane_repairs_[k].end());
            chain = {lane[k].at, lane[k].last, lane[k].rest};
        } else {
            Lane again{chain.at, chain.last, starts[k + 1], false, &repairs_};
            walk_to_limits(base, {&again, 1});
            chain = {again.at, again.last, again.rest};
        }
    }
    return chain;
}

std::span<const Piece> RecordCopier::walk(std::byte* begin, std::byte* end) {
    const auto size = static_cast<std::size_t>(end - begin);
    std::size_t at = 0; // next input byte to decide on
    held_size_ = 0;
    repairs_.clear();

    if (pass_rest_) {
        watch_rest(begin, end);
        at = size;
    } else if (to_pass_ >= size) {
        to_pass_ -= static_cast<std::uint32_t>(size);
        at = size;
    } else {
        at = to_pass_;
        to_pass_ = 0;
    }

    // Records that start more than max_held_back bytes before the end have
    // all their decision at hand; the fast walk takes those.
    if (at < size && size > max_held_back && at < size - max_held_back) {
        const ChainEnd chain = walk_fast(begin, at, size - max_held_back);
        at = chain.at;
        if (chain.rest) {
            start_rest(begin, at, end);
            at = size;
        } else if (at > size) {
            record_offset_ = offset_ + chain.last;
            to_pass_ = static_cast<std::uint32_t>(at - size);
            at = size;
        }
    }

    while (at < size) {
        const std::size_t avail = size - at;
        const RecordStep step = frame_record(begin + at, avail);
        if (step.action == RecordAction::pass) {
            if (step.size > avail) {
                record_offset_ = offset_ + at;
                to_pass_ = step.size - static_cast<std::uint32_t>(avail);
                at = size;
                break;
            }
            at += step.size;
        } else if (step.action == RecordAction::repair) {
            repairs_.push_back(at);
            at += step.size;
        } else if (step.action == RecordAction::pass_rest) {
            start_rest(begin, at, end);
            at = size;
        } else {
            break; // wait: the rest of this block is held back
        }
    }

    held_size_ = size - at;
    std::memcpy(held_, begin + at, held_size_);
    const std::span<const Piece> pieces = repair_and_list(begin, at);
    offset_ += at;
    return pieces;
}

std::span<const Piece> RecordCopier::repair_and_list(std::byte* begin, std::size_t end) {
    pieces_.clear();
    std::size_t from = 0;
    for (const std::size_t at : repairs_) {
        std::byte* p = begin + at;
        const Repair repair{
            .offset = offset_ + at,
            .index = colrow_count_,
            .columns = (std::uint32_t{read_word(p + 4)} << 16) | read_word(p + 6),
            .rows = (std::uint32_t{read_word(p + 8)} << 16) | read_word(p + 10),
        };
        // Keep the length and type words, then the low-order word of each
        // count; the last 4 bytes of the record stay out of the output.
        write_word(p + 4, static_cast<std::uint16_t>(repair.columns));
        write_word(p + 6, static_cast<std::uint16_t>(repair.rows));
        pieces_.push_back({begin + from, p + colrow_kept_size});
        from = at + colrow_defective_size;
        ++colrow_count_;
        if (repair.lossy()) ++lossy_count_;
        listener_.repaired(repair);
    }
    if (from < end) pieces_.push_back({begin + from, begin + end});
    return pieces_;
}

void RecordCopier::start_rest(const std::byte* begin, std::size_t at, const std::byte* end) noexcept {
    pass_rest_ = true;
    rest_offset_ = offset_ + at;
    rest_length_ = read_word(begin + at);
    unchecked_ = rest_length_ != 0;
    watch_rest(begin + at, end);
}

void RecordCopier::watch_rest(const std::byte* begin, const std::byte* end) noexcept {
    if (!unchecked_) unchecked_ = std::find_if(begin, end, [](std::byte b) { return b != std::byte{0}; }) != end;
}

void RecordCopier::add_to(RunResult& result) const noexcept {
    result.colrow_count = colrow_count_;
    result.lossy_count = lossy_count_;
    result.unchecked_rest = unchecked_;
    if (unchecked_) {
        result.unchecked_offset = rest_offset_;
        result.unchecked_length = rest_length_;
    }
}

WalkEnd RecordCopier::end_of_input() const noexcept {
    if (held_size_ > 0) return {true, offset_};
    if (to_pass_ > 0) return {true, record_offset_};
    return {false, 0};
}

} // namespace

RunResult run_copy(ByteSource& input, BlockSink& output, RepairListener& listener) {
    return run_copy(input, output, listener, WalkShape{});
}

RunResult run_copy(ByteSource& input, BlockSink& output, RepairListener& listener, const WalkShape& shape) {
    RecordCopier walker(listener, shape);
    RunResult result;
    for (;;) {
        const Block block = output.acquire();
        const IoResult got = input.read({block.data, block.capacity});
        std::byte* begin = walker.prepend_held_back(block.data);
        if (got.error != 0 || got.count == 0) {
            // End of input or a read error: held-back bytes pass as they stand.
            if (got.error != 0) {
                result.end = RunEnd::read_error;
                result.error = got.error;
                result.fault = got.fault;
            }
            const Piece held{begin, block.data};
            if (const int error = output.submit({&held, held.empty() ? 0U : 1U})) {
                result.end = RunEnd::write_error;
                result.error = error;
            }
            break;
        }
        result.bytes_read += got.count;
        if (const int error = output.submit(walker.walk(begin, block.data + got.count))) {
            result.end = RunEnd::write_error;
            result.error = error;
            break;
        }
    }

    const int finish_error = output.finish();
    if (result.end != RunEnd::write_error && finish_error != 0) {
        result.end = RunEnd::write_error;
        result.error = finish_error;
    }
    if (result.end == RunEnd::clean) {
        const WalkEnd walk_end = walker.end_of_input();
        if (walk_end.inside_record) {
            result.end = RunEnd::inside_record;
            result.record_offset = walk_end.record_offset;
        }
    }
    walker.add_to(result);
    return result;
}

} // namespace strmfix
