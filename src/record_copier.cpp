#include "record_copier.hpp"

#include <algorithm>
#include <cstring>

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

// How the input ended, as seen by the copier.
struct WalkEnd {
    bool inside_record;          // cut short: not at a record boundary
    std::uint64_t record_offset; // where the cut record starts
};

// Walks the record chain across blocks of input, repairing as it goes.
class RecordCopier {
public:
    explicit RecordCopier(RepairListener& listener) noexcept : listener_(listener) {}

    // Places the bytes held back from the previous block just before `data`
    // (which must have block_headroom bytes free in front) and returns where
    // the walk of this block begins.
    std::byte* prepend_held_back(std::byte* data) noexcept;

    // Walks [begin, end), the input that follows everything walked before,
    // and compacts the output in place from `begin`. Returns the end of the
    // output. Undecided bytes at the end are held back for the next block.
    std::byte* walk(std::byte* begin, std::byte* end);

    WalkEnd end_of_input() const noexcept;
    void add_to(RunResult& result) const noexcept;

private:
    // After a length word of 0 or 1 nothing more can be framed; zero bytes
    // after a 0 are padding to a block size, anything else goes unchecked.
    void watch_rest(const std::byte* begin, const std::byte* end) noexcept;

    RepairListener& listener_;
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
};

std::byte* RecordCopier::prepend_held_back(std::byte* data) noexcept {
    std::byte* begin = data - held_size_;
    std::memcpy(begin, held_, held_size_);
    return begin;
}

std::byte* RecordCopier::walk(std::byte* begin, std::byte* end) {
    std::byte* p = begin;       // next input byte to decide on
    std::byte* out = begin;     // next output byte
    std::byte* unmoved = begin; // input passed since the last repair, not yet at `out`
    held_size_ = 0;

    if (pass_rest_) {
        watch_rest(p, end);
        p = end;
    } else {
        const auto avail = static_cast<std::size_t>(end - p);
        if (to_pass_ >= avail) {
            to_pass_ -= static_cast<std::uint32_t>(avail);
            p = end;
        } else {
            p += to_pass_;
            to_pass_ = 0;
        }
    }

    while (p != end) {
        const auto avail = static_cast<std::size_t>(end - p);
        const RecordStep step = frame_record(p, avail);
        if (step.action == RecordAction::pass) {
            if (step.size > avail) {
                record_offset_ = offset_ + static_cast<std::uint64_t>(p - begin);
                to_pass_ = step.size - static_cast<std::uint32_t>(avail);
                p = end;
                break;
            }
            p += step.size;
        } else if (step.action == RecordAction::repair) {
            const Repair repair{
                .offset = offset_ + static_cast<std::uint64_t>(p - begin),
                .index = colrow_count_,
                .columns = (std::uint32_t{read_word(p + 4)} << 16) | read_word(p + 6),
                .rows = (std::uint32_t{read_word(p + 8)} << 16) | read_word(p + 10),
            };
            // Keep the length and type words, then the low-order word of each
            // count; everything since the last repair moves up with them.
            const auto kept = static_cast<std::size_t>(p + 4 - unmoved);
            std::memmove(out, unmoved, kept);
            out += kept;
            write_word(out, static_cast<std::uint16_t>(repair.columns));
            write_word(out + 2, static_cast<std::uint16_t>(repair.rows));
            out += 4;
            p += colrow_defective_size;
            unmoved = p;
            ++colrow_count_;
            if (repair.lossy()) ++lossy_count_;
            listener_.repaired(repair);
        } else if (step.action == RecordAction::pass_rest) {
            pass_rest_ = true;
            rest_offset_ = offset_ + static_cast<std::uint64_t>(p - begin);
            rest_length_ = read_word(p);
            unchecked_ = rest_length_ != 0;
            watch_rest(p, end);
            p = end;
        } else {
            break; // wait: the rest of this block is held back
        }
    }

    held_size_ = static_cast<std::size_t>(end - p);
    std::memcpy(held_, p, held_size_);
    const auto passed = static_cast<std::size_t>(p - unmoved);
    std::memmove(out, unmoved, passed);
    offset_ += static_cast<std::uint64_t>(p - begin);
    return out + passed;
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
    RecordCopier walker(listener);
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
            if (const int error = output.submit(begin, block.data)) {
                result.end = RunEnd::write_error;
                result.error = error;
            }
            break;
        }
        result.bytes_read += got.count;
        std::byte* out_end = walker.walk(begin, block.data + got.count);
        if (const int error = output.submit(begin, out_end)) {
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
