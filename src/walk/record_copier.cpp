#include "walk/record_copier.hpp"

#include "walk/framing.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

namespace strmfix {

namespace {

// The bytes of a record whose decision is not yet at hand, at the end of a
// block, wait in front of the next one: fewer than a defective COLROW.
constexpr std::size_t max_held_back = colrow_defective_size - 1;
static_assert(max_held_back <= block_headroom);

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
    void start_rest(const std::byte* begin, std::size_t at, const std::byte* end) noexcept;
    // After a length word of 0 or 1 nothing more can be framed; zero bytes
    // after a 0 are padding to a block size, anything else goes unchecked.
    void watch_rest(const std::byte* begin, const std::byte* end) noexcept;
    // Repairs the records the chain found, reports them, and lists the output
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
    // Per block: the records the chain found to repair, and the output pieces.
    ChainFinds finds_;
    std::vector<Piece> pieces_;
};

std::byte* RecordCopier::prepend_held_back(std::byte* data) noexcept {
    std::byte* begin = data - held_size_;
    std::memcpy(begin, held_, held_size_);
    return begin;
}

std::span<const Piece> RecordCopier::walk(std::byte* begin, std::byte* end) {
    const auto size = static_cast<std::size_t>(end - begin);
    std::size_t at = 0; // next input byte to decide on
    held_size_ = 0;
    finds_.repairs.clear();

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
        const ChainEnd chain = walk_chain({begin, size}, at, size - max_held_back, offset_, shape_, finds_);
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

    // The last records, with what is at hand of them.
    while (at < size) {
        const RecordTaken taken = take_record({begin, size}, at);
        if (taken.wait) break; // the rest of this block is held back
        if (taken.rest) {
            start_rest(begin, at, end);
            at = size;
            break;
        }
        if (taken.repair) finds_.repairs.push_back(at);
        if (taken.next > size) {
            record_offset_ = offset_ + at;
            to_pass_ = static_cast<std::uint32_t>(taken.next - size);
            at = size;
            break;
        }
        at = taken.next;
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
    for (const std::size_t at : finds_.repairs) {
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
