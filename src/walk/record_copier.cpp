#include "walk/record_copier.hpp"

#include "walk/aref_split.hpp"
#include "walk/framing.hpp"
#include "walk/repair_teller.hpp"
#include "walk/split_queue.hpp"
#include "walk/take_record.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

namespace strmfix {

namespace {

// The bytes held back at the end of a block wait in front of the next one.
static_assert(max_held_back <= block_headroom);

// A block is closed up over its repairs, not written as pieces, when they
// lie on average less than this many bytes apart.
constexpr std::size_t close_up_gap = 512;

// How the input ended, as seen by the copier.
struct WalkEnd {
    bool inside_record;          // cut short: not at a record boundary
    std::uint64_t record_offset; // where the cut record starts
};

// What a block gives: its output pieces, and whether queued output follows
// them (emit_queued writes it).
struct BlockOutput {
    std::span<const Piece> pieces;
    bool queued;
};

// Walks the record chain across blocks of input, repairing as it goes.
//
// The output of each block is listed as pieces of the block, up to its first
// AREF element to split; from there on it is queued (split_queue.hpp), and
// an AREF element that may have to be split and runs past the end of the
// block is held back there until its verdict is known.
class RecordCopier {
public:
    // `discard`: the output goes nowhere; split arrays are told, not made.
    RecordCopier(RepairListener& listener, const WalkShape& shape, const SplitRules& rules, bool discard) noexcept
        : teller_(listener, rules), queue_(teller_, rules, discard), shape_(shape), rules_(rules), discard_(discard) {}

    // Copies replayed input into `into`; returns how many bytes, 0 when
    // there is none.
    std::size_t take_replay(std::span<std::byte> into) noexcept { return queue_.take_replay(into); }

    // Places the bytes held back from the previous block just before `data`
    // (which must have block_headroom bytes free in front) and returns where
    // the walk of this block begins.
    std::byte* prepend_held_back(std::byte* data) noexcept;

    // Walks [begin, end), the input that follows everything walked before,
    // repairs in place and returns the output as pieces of [begin, end).
    // Undecided bytes at the end are held back for the next block.
    BlockOutput walk(std::byte* begin, std::byte* end);

    // Writes the output that walk() queued, in blocks acquired from
    // `output`; returns errno or 0.
    int emit_queued(BlockSink& output) { return queue_.emit_queued(output); }

    // Zero padding after ENDLIB left out, to write now that data other
    // than zero bytes follows it (before the input replayed after it);
    // returns errno or 0.
    int emit_withheld(BlockSink& output);
    bool withheld_to_emit() const noexcept { return emit_withheld_; }

    // At the end of the input: an AREF element still held back is walked
    // record by record, as it stands. Returns whether there was one.
    bool release_held_element() { return queue_.release_held_element(offset_); }
    // A length word of 0 or 1 was reached: nothing after it was framed.
    bool rest_reached() const noexcept { return rest_.reached; }
    // An element kept for its size is still followed to its COLROW.
    bool following() const noexcept { return queue_.following(); }

    WalkEnd end_of_input() const noexcept;
    void add_to(RunResult& result) const noexcept;

private:
    BlockOutput walk_held_element(const std::byte* begin, const std::byte* end);
    void start_rest(const std::byte* begin, std::size_t at, const std::byte* end) noexcept;
    // Tells the listener of the records the rules look at among the finds
    // of [begin, begin + size) and drops them from the finds; sets the
    // dates of BGNLIB and BGNSTR where asked. A record cut by the block's
    // end is told once its bytes are all at hand (continue_watched).
    void tell_watched(std::byte* begin, std::size_t size);
    // The first `count` bytes of a block: the rest of a record cut by the
    // end of the block before.
    void continue_watched(std::byte* begin, std::size_t count);
    // A block of zero padding after ENDLIB, with --trim-after-endlib: left
    // out, unless data other than zero bytes shows after it.
    BlockOutput trimmed_rest(std::byte* begin, std::size_t size, std::size_t rest_at);
    // After a length word of 0 or 1 nothing more can be framed; zero bytes
    // after a 0 are padding to a block size, anything else goes unchecked.
    void watch_rest(const std::byte* begin, const std::byte* end) noexcept;
    // The output of [begin, begin + end), with every record the chain
    // found repaired and reported: pieces up to the first element to split,
    // the rest queued.
    BlockOutput list_output(std::byte* begin, std::size_t end);
    // Repairs `finds` (none of them a split), reports them, and lists the
    // output of [begin, begin + end) without the bytes they drop.
    std::span<const Piece> repair_and_list(std::byte* begin, std::span<const Find> finds, std::size_t end);

    RepairTeller teller_;
    SplitQueue queue_;
    WalkShape shape_;
    SplitRules rules_;
    bool discard_;
    std::uint64_t offset_ = 0;        // input offset of the next byte to walk
    std::uint64_t record_offset_ = 0; // start of the record being passed
    std::uint32_t to_pass_ = 0;       // bytes of that record still to come
    // The last record passed was ENDLIB: noted once per block, from the
    // record the fast walk passed last and the few taken after it.
    bool last_is_endlib_ = false;
    // After a length word of 0 or 1: the rest is passed as it stands.
    struct Rest {
        bool reached = false;
        bool unchecked = false;    // not zero padding, or a length word of 1
        std::uint64_t offset = 0;  // where the length word stands
        std::uint16_t length = 0;  // and its value
    } rest_;
    // A record the rules read, cut by the end of a block: its data so far.
    struct Pending {
        bool active = false;
        std::uint64_t offset = 0;
        std::uint32_t head = 0;
        std::size_t size = 0; // its data's bytes
        std::vector<std::byte> data;
    } pending_;
    // Bytes of a date set in a record cut by the end of a block, still to
    // write at the start of the next.
    std::size_t dates_left_ = 0;
    // --trim-after-endlib: zero padding after ENDLIB left out so far.
    bool withholding_ = false;
    std::uint64_t withheld_ = 0;
    bool emit_withheld_ = false; // the zero bytes are to be written after all
    std::byte held_[max_held_back] = {};
    std::size_t held_size_ = 0;
    // Reused from block to block: the chain's finds and the output pieces.
    ChainFinds finds_;
    std::vector<Piece> pieces_;
};

std::byte* RecordCopier::prepend_held_back(std::byte* data) noexcept {
    std::byte* begin = data - held_size_;
    std::memcpy(begin, held_, held_size_);
    return begin;
}

BlockOutput RecordCopier::walk_held_element(const std::byte* begin, const std::byte* end) {
    const std::size_t split = queue_.walk_held_element(begin, end, offset_);
    if (split == 0) return {{}, false};
    offset_ += split;
    last_is_endlib_ = false; // the element ends with ENDEL
    return {{}, true};
}

BlockOutput RecordCopier::walk(std::byte* begin, std::byte* end) {
    if (queue_.holding()) return walk_held_element(begin, end);
    // Why an element kept for its size is kept is told before the repair
    // of its COLROW in these bytes.
    if (queue_.following()) queue_.follow(begin, end, offset_);
    const auto size = static_cast<std::size_t>(end - begin);
    std::size_t at = 0; // next input byte to decide on
    std::size_t rest_at = size; // where a length word of 0 or 1 stands, or the rest begins
    if (to_pass_ > 0 && (pending_.active || dates_left_ > 0)) continue_watched(begin, std::min<std::size_t>(to_pass_, size));
    held_size_ = 0;
    finds_.clear();
    const std::uint64_t no_look_offset = queue_.no_look_offset();
    const std::size_t no_look = no_look_offset >= offset_ && no_look_offset - offset_ < size
                                    ? static_cast<std::size_t>(no_look_offset - offset_)
                                    : look_everywhere;

    if (rest_.reached) {
        watch_rest(begin, end);
        rest_at = 0;
        at = size;
    } else if (to_pass_ >= size) {
        to_pass_ -= static_cast<std::uint32_t>(size);
        at = size;
    } else {
        at = to_pass_;
        to_pass_ = 0;
    }
    bool open = false; // an element to hold back starts at `at`

    // Records that start more than max_held_back bytes before the end have
    // all their decision at hand; the fast walk takes those.
    if (at < size && size > max_held_back && at < size - max_held_back) {
        const ChainEnd chain =
            walk_chain({begin, size}, at, size - max_held_back, offset_, no_look, shape_, rules_, finds_);
        if (chain.at != at) last_is_endlib_ = read_head(begin + chain.last) == endlib_head;
        at = chain.at;
        if (chain.open) {
            open = true;
        } else if (chain.rest) {
            start_rest(begin, at, end);
            rest_at = at;
            at = size;
        } else if (at > size) {
            record_offset_ = offset_ + chain.last;
            to_pass_ = static_cast<std::uint32_t>(at - size);
            at = size;
        }
    }

    // The last records, with what is at hand of them.
    while (at < size && !open) {
        const RecordTaken taken = take_record({begin, size}, at, no_look, rules_);
        if (taken.wait) break; // the rest of this block is held back
        if (taken.open) {
            open = true;
            break;
        }
        if (taken.rest) {
            start_rest(begin, at, end);
            rest_at = at;
            at = size;
            break;
        }
        add_find(finds_, finds_.finds, at, taken);
        last_is_endlib_ = size - at >= 4 && read_head(begin + at) == endlib_head;
        if (taken.next > size) {
            record_offset_ = offset_ + at;
            to_pass_ = static_cast<std::uint32_t>(taken.next - size);
            at = size;
            break;
        }
        at = taken.next;
    }

    if (open) {
        queue_.hold(begin + at, end);
    } else {
        held_size_ = size - at;
        std::memcpy(held_, begin + at, held_size_);
    }
    tell_watched(begin, at);
    const BlockOutput output = withholding_ && rest_at < size ? trimmed_rest(begin, size, rest_at) : list_output(begin, at);
    offset_ += at;
    return output;
}

void RecordCopier::tell_watched(std::byte* begin, std::size_t size) {
    bool watched = false;
    for (const Find& find : finds_.finds) {
        if (find.split) {
            teller_.watch_element({begin + find.at, finds_.look(find).size}, offset_ + find.at);
            continue;
        }
        if (!find.watch) continue;
        watched = true;
        const std::uint32_t head = read_head(begin + find.at);
        const std::uint64_t offset = offset_ + find.at;
        if (!rules_read_data(head)) {
            teller_.watch({offset, head, {}});
            continue;
        }
        const std::size_t data_size = record_step(head) - 4;
        const std::size_t at_hand = std::min(size - find.at - 4, data_size);
        if (at_hand == data_size) {
            teller_.watch({offset, head, {begin + find.at + 4, data_size}});
        } else {
            pending_.active = true;
            pending_.offset = offset;
            pending_.head = head;
            pending_.size = data_size;
            pending_.data.assign(begin + find.at + 4, begin + find.at + 4 + at_hand);
        }
        const std::uint32_t type = head & 0xFFFF;
        if (rules_.set_dates && (head >> 16) == dated_record_size && (type == bgnlib_type || type == bgnstr_type)) {
            teller_.tell_watched(); // the rules see the dates the input holds
            const std::array<std::byte, 24> dates = dated_record_data(*rules_.set_dates);
            std::memcpy(begin + find.at + 4, dates.data(), at_hand);
            dates_left_ = dates.size() - at_hand;
        }
    }
    teller_.tell_watched();
    if (watched) std::erase_if(finds_.finds, [](const Find& find) { return find.watch; });
}

void RecordCopier::continue_watched(std::byte* begin, std::size_t count) {
    if (pending_.active) {
        const std::size_t taken = std::min(count, pending_.size - pending_.data.size());
        pending_.data.insert(pending_.data.end(), begin, begin + taken);
        if (pending_.data.size() == pending_.size) {
            pending_.active = false;
            teller_.watch({pending_.offset, pending_.head, pending_.data});
            teller_.tell_watched(); // before a record of this block is cut in its place
        }
    }
    if (dates_left_ > 0) {
        const std::array<std::byte, 24> dates = dated_record_data(*rules_.set_dates);
        const std::size_t taken = std::min(count, dates_left_);
        std::memcpy(begin, dates.data() + dates.size() - dates_left_, taken);
        dates_left_ -= taken;
    }
}

BlockOutput RecordCopier::trimmed_rest(std::byte* begin, std::size_t size, std::size_t rest_at) {
    if (!rest_.unchecked) {
        withheld_ += size - rest_at;
        return list_output(begin, rest_at);
    }
    // Data after the zero bytes: the rest is written as it stands, the
    // zero bytes left out before it too. Only a block wholly in the rest
    // gets here, so it has no finds: it is walked again once the zero bytes
    // are written (emit_withheld), and gives nothing now.
    withholding_ = false;
    emit_withheld_ = true;
    queue_.replay({begin, size});
    offset_ -= size; // walk() counts the block as walked
    return {{}, false};
}

int RecordCopier::emit_withheld(BlockSink& output) {
    emit_withheld_ = false;
    for (; withheld_ > 0;) {
        const Block block = output.acquire();
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(withheld_, block.capacity));
        std::memset(block.data, 0, count);
        const Piece zeros{block.data, count};
        withheld_ -= count;
        if (const int error = output.submit({&zeros, 1})) return error;
    }
    return 0;
}

BlockOutput RecordCopier::list_output(std::byte* begin, std::size_t end) {
    const std::span<const Find> finds = finds_.finds;
    const auto first_split = std::find_if(finds.begin(), finds.end(), [](const Find& find) { return find.split; });
    const auto before = static_cast<std::size_t>(first_split - finds.begin());
    const std::size_t queue_from = first_split == finds.end() ? end : first_split->at;
    const std::span<const Piece> pieces = repair_and_list(begin, finds.first(before), queue_from);
    if (first_split == finds.end()) return {pieces, false};
    queue_.queue(begin, finds.subspan(before), finds_.looks, queue_from, end, offset_);
    return {pieces, true};
}

std::span<const Piece> RecordCopier::repair_and_list(std::byte* begin, std::span<const Find> finds, std::size_t end) {
    pieces_.clear();
    // Where repairs lie close together (a layout of AREF elements alone has
    // one every 54 bytes), the block is closed up over the 4 bytes each
    // repair drops and goes out as one piece: moving the bytes costs less
    // than a write of thousands of pieces, and a block waiting to be written
    // holds no list of them.
    const bool close_up = !discard_ && !finds.empty() && end - finds.front().at < finds.size() * close_up_gap;
    std::size_t from = 0;
    std::byte* to = begin; // close_up: where the bytes kept so far end
    for (const Find& find : finds) {
        if (find.note) {
            teller_.note_kept(offset_ + find.at, finds_.look(find));
            continue;
        }
        teller_.repair(begin + find.at, offset_ + find.at);
        const std::size_t kept_end = find.at + colrow_kept_size;
        if (close_up) {
            std::memmove(to, begin + from, kept_end - from);
            to += kept_end - from;
        } else {
            pieces_.push_back({begin + from, begin + kept_end});
        }
        from = find.at + colrow_defective_size;
    }
    if (close_up) {
        std::memmove(to, begin + from, end - from);
        pieces_.push_back({begin, to + (end - from)});
    } else if (from < end) {
        pieces_.push_back({begin + from, begin + end});
    }
    return pieces_;
}

void RecordCopier::start_rest(const std::byte* begin, std::size_t at, const std::byte* end) noexcept {
    rest_.reached = true;
    rest_.offset = offset_ + at;
    rest_.length = read_word(begin + at);
    rest_.unchecked = rest_.length != 0;
    watch_rest(begin + at, end);
    withholding_ = rules_.trim_after_endlib && !discard_ && last_is_endlib_ && !rest_.unchecked;
}

void RecordCopier::watch_rest(const std::byte* begin, const std::byte* end) noexcept {
    if (!rest_.unchecked) rest_.unchecked = std::find_if(begin, end, [](std::byte b) { return b != std::byte{0}; }) != end;
}

void RecordCopier::add_to(RunResult& result) const noexcept {
    teller_.add_to(result);
    result.unchecked_rest = rest_.unchecked;
    result.ends_with_endlib = last_is_endlib_;
    result.zero_padding = rest_.reached && !rest_.unchecked;
    result.padding_offset = rest_.offset;
    if (rest_.unchecked) {
        result.unchecked_offset = rest_.offset;
        result.unchecked_length = rest_.length;
    }
}

WalkEnd RecordCopier::end_of_input() const noexcept {
    if (held_size_ > 0) return {true, offset_};
    if (to_pass_ > 0) return {true, record_offset_};
    return {false, 0};
}

} // namespace

RunResult run_copy(ByteSource& input, BlockSink& output, RepairListener& listener, const WalkShape& shape,
                   const SplitRules& rules) {
    RecordCopier copier(listener, shape, rules, output.discards());
    RunResult result;
    bool input_ended = false;
    bool element_released = false; // an element walked as it stands at the end
    std::byte first_head[4] = {};
    const auto write_failed = [&](int error) {
        result.end = RunEnd::write_error;
        result.error = error;
    };
    for (;;) {
        const Block block = output.acquire();
        std::size_t count = copier.take_replay({block.data, block.capacity});
        if (count == 0 && !input_ended) {
            const IoResult got = input.read({block.data, block.capacity});
            if (got.error != 0) {
                result.end = RunEnd::read_error;
                result.error = got.error;
                result.fault = got.fault;
            }
            input_ended = got.error != 0 || got.count == 0;
            if (!input_ended) count = got.count;
            if (result.bytes_read < sizeof first_head) {
                const std::size_t taken = std::min(sizeof first_head - result.first_head_size, count);
                std::memcpy(first_head + result.first_head_size, block.data, taken);
                result.first_head_size = static_cast<std::uint8_t>(result.first_head_size + taken);
            }
            result.bytes_read += count;
        }
        std::byte* begin = copier.prepend_held_back(block.data);
        if (count == 0) {
            // End of input or a read error. A held-back element is walked
            // as it stands; held-back bytes of a record pass as they stand.
            if (copier.release_held_element()) {
                element_released = true;
                if (const int error = output.submit({})) {
                    write_failed(error);
                    break;
                }
                continue;
            }
            const Piece held{begin, block.data};
            if (const int error = output.submit({&held, held.empty() ? 0U : 1U})) write_failed(error);
            break;
        }
        const BlockOutput walked = copier.walk(begin, block.data + count);
        if (const int error = output.submit(walked.pieces)) {
            write_failed(error);
            break;
        }
        if (walked.queued) {
            if (const int error = copier.emit_queued(output)) {
                write_failed(error);
                break;
            }
        }
        if (copier.withheld_to_emit()) {
            if (const int error = copier.emit_withheld(output)) {
                write_failed(error);
                break;
            }
        }
    }

    const int finish_error = output.finish();
    if (result.end != RunEnd::write_error && finish_error != 0) write_failed(finish_error);
    if (result.end == RunEnd::clean) {
        const WalkEnd walk_end = copier.end_of_input();
        if (walk_end.inside_record) {
            result.end = RunEnd::inside_record;
            result.record_offset = walk_end.record_offset;
        }
    }
    copier.add_to(result);
    result.first_head = read_head(first_head);
    if (result.end != RunEnd::clean) {
        result.ends_with_endlib = false;
        result.zero_padding = false;
    }
    result.chain_whole =
        result.end == RunEnd::clean && !element_released && !copier.rest_reached() && !copier.following();
    return result;
}

} // namespace strmfix
