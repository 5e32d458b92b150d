#include "walk/record_copier.hpp"

#include "io/dense_output.hpp"
#include "walk/aref_split.hpp"
#include "walk/framing.hpp"
#include "walk/take_record.hpp"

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

// What a block gives: its output pieces, and whether queued output follows
// them (emit_queued writes it).
struct BlockOutput {
    std::span<const Piece> pieces;
    bool queued;
};

// A stretch of queued output: bytes as they stand, or an element to write
// as its split pieces.
struct QueuedStretch {
    std::size_t begin, end; // in the queued bytes
    ArefSplit split;        // verdict split for an element to split
};

// Walks the record chain across blocks of input, repairing as it goes.
//
// A block's output from its first AREF element to split on is queued:
// copied once out of the block, then written densely into blocks of their
// own, each split element as its pieces (emit_queued), after the output
// before it. An AREF element that may have to be split and runs past the
// end of a block is held back, from its AREF record on, in an owned buffer
// of at most max_split_element bytes, and the walk of the blocks that
// follow goes into that buffer until the element's verdict is known. Split,
// it is queued alone; the input after it, and a held-back element that is
// not split, are walked again from an owned buffer ("replayed"), since the
// blocks they came from have gone to the output by then.
class RecordCopier {
public:
    RecordCopier(RepairListener& listener, const WalkShape& shape, const SplitRules& rules) noexcept
        : listener_(listener), shape_(shape), rules_(rules) {}

    // Copies replayed input into `into`; returns how many bytes, 0 when
    // there is none.
    std::size_t take_replay(std::span<std::byte> into) noexcept;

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
    int emit_queued(BlockSink& output);

    // At the end of the input: an AREF element still held back is walked
    // record by record, as it stands. Returns whether there was one.
    bool release_held_element();
    // A length word of 0 or 1 was reached: nothing after it was framed.
    bool rest_reached() const noexcept { return rest_.reached; }

    WalkEnd end_of_input() const noexcept;
    void add_to(RunResult& result) const noexcept;

private:
    BlockOutput walk_held_element(const std::byte* begin, const std::byte* end);
    // Puts `first` then `then` in front of what is left to replay.
    void replay_first(std::span<const std::byte> first, std::span<const std::byte> then);
    // The same for the held-back element, then `then`; the element's AREF
    // is not looked at again.
    void replay_element_first(std::span<const std::byte> then);
    void start_rest(const std::byte* begin, std::size_t at, const std::byte* end) noexcept;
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
    // Copies [begin + from, begin + end) into the queue, repairs and
    // reports `finds`, and lists the stretches that emit_queued writes.
    void queue(const std::byte* begin, std::span<const Find> finds, std::size_t from, std::size_t end);
    // Rewrites the 12-byte COLROW at `colrow`, at input offset `offset`,
    // into its 8-byte form and reports it.
    void repair(std::byte* colrow, std::uint64_t offset);
    // Reports the split element at input offset `offset`: as the repair of
    // its COLROW, or as an array of a well-formed COLROW split.
    void report_split(std::uint64_t offset, const ArefSplit& split);

    // Notes that the element at input offset `element` was kept as it
    // stands, for the repair of its COLROW to tell why.
    void note_kept(std::uint64_t element, const KeptNote& note);
    void note_kept(std::uint64_t element, const ArefSplit& look) {
        if (KeptNote note; kept_note(look, note)) note_kept(element, note);
    }

    RepairListener& listener_;
    WalkShape shape_;
    SplitRules rules_;
    // Why the last element kept with a count to split was not split, until
    // its COLROW at input offset `colrow` is repaired.
    struct Pending {
        std::uint64_t colrow = UINT64_MAX;
        KeptNote note;
    } pending_;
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
    // The repairs so far, as the run's result tells them.
    struct Counts {
        std::uint64_t colrow = 0;
        std::uint64_t lossy = 0;
        std::uint64_t split = 0;
        std::uint64_t split_arrays = 0;
        std::uint64_t over_limit = 0;
        std::uint64_t unsigned_arrays = 0;
        std::uint64_t unsigned_split = 0;
        std::uint64_t unsigned_split_arrays = 0;
    } counts_;
    std::byte held_[max_held_back] = {};
    std::size_t held_size_ = 0;
    // An AREF element held back from offset_ on.
    std::vector<std::byte> element_;
    bool element_held_ = false;
    // How far the look at the held-back element has gone.
    ArefLook element_look_;
    // Output waiting for emit_queued, and how to write it.
    std::vector<std::byte> queued_;
    std::vector<QueuedStretch> stretches_;
    // Input to walk again before reading more, from replay_at_ on.
    std::vector<std::byte> replay_;
    std::size_t replay_at_ = 0;
    // The AREF element not to look at again: the one walked as it stands.
    std::uint64_t no_look_offset_ = UINT64_MAX;
    // Reused from block to block: the chain's finds and the output pieces.
    ChainFinds finds_;
    std::vector<Piece> pieces_;
};

std::size_t RecordCopier::take_replay(std::span<std::byte> into) noexcept {
    const std::size_t count = std::min(into.size(), replay_.size() - replay_at_);
    if (count > 0) std::memcpy(into.data(), replay_.data() + replay_at_, count);
    replay_at_ += count;
    if (replay_at_ == replay_.size()) {
        // Given back: a replay is rare, and may have held a whole element.
        std::vector<std::byte>().swap(replay_);
        replay_at_ = 0;
    }
    return count;
}

void RecordCopier::replay_first(std::span<const std::byte> first, std::span<const std::byte> then) {
    std::vector<std::byte> replay(first.begin(), first.end());
    replay.insert(replay.end(), then.begin(), then.end());
    replay.insert(replay.end(), replay_.begin() + static_cast<std::ptrdiff_t>(replay_at_), replay_.end());
    replay_ = std::move(replay);
    replay_at_ = 0;
}

std::byte* RecordCopier::prepend_held_back(std::byte* data) noexcept {
    std::byte* begin = data - held_size_;
    std::memcpy(begin, held_, held_size_);
    return begin;
}

BlockOutput RecordCopier::walk_held_element(const std::byte* begin, const std::byte* end) {
    const auto size = static_cast<std::size_t>(end - begin);
    // Never more than max_split_element: by then the verdict is known.
    const std::size_t taken = std::min(size, max_split_element - element_.size());
    element_.insert(element_.end(), begin, begin + taken);
    // Resumed where the look with the bytes before stopped.
    const ArefSplit look = look_at_aref(element_, rules_, element_look_);
    if (look.verdict == ArefVerdict::need_more) return {{}, false};
    element_held_ = false;
    if (look.verdict == ArefVerdict::split) {
        replay_first(std::span<const std::byte>(element_).subspan(look.size), {begin + taken, end});
        element_.resize(look.size);
        report_split(offset_, look);
        queued_.swap(element_);
        element_.clear();
        stretches_.assign({{0, look.size, look}});
        offset_ += look.size;
        last_is_endlib_ = false; // the element ends with ENDEL
        return {{}, true};
    }
    // Kept: walked again from its AREF record, which is then passed as it is.
    if (KeptNote note; kept_note(look, note)) note_kept(offset_, note);
    replay_element_first({begin + taken, end});
    return {{}, false};
}

void RecordCopier::replay_element_first(std::span<const std::byte> then) {
    // The element's buffer becomes the replay: no second copy of up to
    // max_split_element bytes.
    element_.insert(element_.end(), then.begin(), then.end());
    element_.insert(element_.end(), replay_.begin() + static_cast<std::ptrdiff_t>(replay_at_), replay_.end());
    replay_.swap(element_);
    replay_at_ = 0;
    element_.clear();
    no_look_offset_ = offset_;
}

BlockOutput RecordCopier::walk(std::byte* begin, std::byte* end) {
    if (element_held_) return walk_held_element(begin, end);
    const auto size = static_cast<std::size_t>(end - begin);
    std::size_t at = 0; // next input byte to decide on
    held_size_ = 0;
    finds_.finds.clear();
    const std::size_t no_look = no_look_offset_ >= offset_ && no_look_offset_ - offset_ < size
                                    ? static_cast<std::size_t>(no_look_offset_ - offset_)
                                    : look_everywhere;

    if (rest_.reached) {
        watch_rest(begin, end);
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
            at = size;
            break;
        }
        if (taken.repair || taken.split || taken.note) finds_.finds.push_back({at, taken.split, taken.note, taken.look});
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
        // Room for the whole element and what follows it in its last block,
        // so that the buffer is never moved while it grows.
        element_.reserve(max_split_element + 2 * default_block_size);
        element_.assign(begin + at, end);
        element_held_ = true;
        element_look_ = {};
    } else {
        held_size_ = size - at;
        std::memcpy(held_, begin + at, held_size_);
    }
    const BlockOutput output = list_output(begin, at);
    offset_ += at;
    return output;
}

BlockOutput RecordCopier::list_output(std::byte* begin, std::size_t end) {
    const std::span<const Find> finds = finds_.finds;
    const auto first_split = std::find_if(finds.begin(), finds.end(), [](const Find& find) { return find.split; });
    const auto before = static_cast<std::size_t>(first_split - finds.begin());
    const std::size_t queue_from = first_split == finds.end() ? end : first_split->at;
    const std::span<const Piece> pieces = repair_and_list(begin, finds.first(before), queue_from);
    if (first_split == finds.end()) return {pieces, false};
    queue(begin, finds.subspan(before), queue_from, end);
    return {pieces, true};
}

void RecordCopier::queue(const std::byte* begin, std::span<const Find> finds, std::size_t from, std::size_t end) {
    queued_.assign(begin + from, begin + end);
    stretches_.clear();
    std::size_t plain = 0; // where the bytes as they stand resume
    for (const Find& find : finds) {
        const std::size_t at = find.at - from;
        if (find.note) {
            note_kept(offset_ + find.at, find.look);
            continue;
        }
        if (!find.split) {
            repair(queued_.data() + at, offset_ + find.at);
            stretches_.push_back({plain, at + colrow_kept_size, {}});
            plain = at + colrow_defective_size;
            continue;
        }
        if (plain < at) stretches_.push_back({plain, at, {}});
        // The walk's look at the element: it is not looked at again.
        report_split(offset_ + find.at, find.look);
        stretches_.push_back({at, at + find.look.size, find.look});
        plain = at + find.look.size;
    }
    if (plain < queued_.size()) stretches_.push_back({plain, queued_.size(), {}});
}

int RecordCopier::emit_queued(BlockSink& output) {
    DenseOutput dense(output);
    for (const QueuedStretch& stretch : stretches_) {
        const std::span<const std::byte> bytes(queued_.data() + stretch.begin, stretch.end - stretch.begin);
        int error = 0;
        if (stretch.split.verdict == ArefVerdict::split) {
            SplitPieces pieces(bytes, stretch.split);
            error = dense.put([&](std::span<std::byte> into) { return pieces.write(into); });
        } else {
            error = dense.put_bytes(bytes);
        }
        if (error != 0) return error;
    }
    const int error = dense.flush();
    // One buffer of an element's size at a time: a held element's buffer,
    // queued whole, goes back to hold the next one, and a buffer that size
    // is not kept for queued output besides.
    if (!element_held_ && element_.capacity() < queued_.capacity()) element_.swap(queued_);
    if (queued_.capacity() > 2 * default_block_size) std::vector<std::byte>().swap(queued_);
    queued_.clear();
    stretches_.clear();
    return error;
}

void RecordCopier::report_split(std::uint64_t offset, const ArefSplit& split) {
    const Repair repair{
        .offset = offset + split.colrow_at,
        .index = counts_.colrow,
        .columns = static_cast<std::uint32_t>(split.columns),
        .rows = static_cast<std::uint32_t>(split.rows),
        .arrays = split.arrays,
        .well_formed = split.unsigned_counts,
    };
    if (split.unsigned_counts) {
        ++counts_.unsigned_arrays;
        ++counts_.unsigned_split;
        counts_.unsigned_split_arrays += split.arrays;
    } else {
        ++counts_.colrow;
        ++counts_.split;
        counts_.split_arrays += split.arrays;
    }
    listener_.repaired(repair);
}

bool RecordCopier::release_held_element() {
    if (!element_held_) return false;
    element_held_ = false;
    replay_element_first({});
    return true;
}

void RecordCopier::repair(std::byte* colrow, std::uint64_t offset) {
    Repair repair{
        .offset = offset,
        .index = counts_.colrow,
        .columns = read_head(colrow + 4),
        .rows = read_head(colrow + 8),
    };
    if (pending_.colrow == offset) {
        repair.kept_why = pending_.note.why;
        repair.arrays_needed = pending_.note.arrays;
        pending_.colrow = UINT64_MAX;
    }
    // Keep the length and type words, then the low-order word of each
    // count; the last 4 bytes of the record stay out of the output.
    write_word(colrow + 4, static_cast<std::uint16_t>(repair.columns));
    write_word(colrow + 6, static_cast<std::uint16_t>(repair.rows));
    ++counts_.colrow;
    if (repair.lossy()) ++counts_.lossy;
    if (repair.over_limit()) ++counts_.over_limit;
    listener_.repaired(repair);
}

void RecordCopier::note_kept(std::uint64_t element, const KeptNote& note) {
    if (!note.unsigned_counts) {
        pending_ = {element + note.colrow_at, note};
        return;
    }
    // A well-formed COLROW read unsigned: counted, and with --split-unsigned
    // told as the array left as it stands.
    ++counts_.unsigned_arrays;
    if (!rules_.split_unsigned) return;
    listener_.repaired({
        .offset = element + note.colrow_at,
        .index = counts_.colrow,
        .columns = note.columns,
        .rows = note.rows,
        .kept_why = note.why,
        .arrays_needed = note.arrays,
        .well_formed = true,
    });
}

std::span<const Piece> RecordCopier::repair_and_list(std::byte* begin, std::span<const Find> finds, std::size_t end) {
    pieces_.clear();
    std::size_t from = 0;
    for (const Find& find : finds) {
        if (find.note) {
            note_kept(offset_ + find.at, find.look);
            continue;
        }
        repair(begin + find.at, offset_ + find.at);
        pieces_.push_back({begin + from, begin + find.at + colrow_kept_size});
        from = find.at + colrow_defective_size;
    }
    if (from < end) pieces_.push_back({begin + from, begin + end});
    return pieces_;
}

void RecordCopier::start_rest(const std::byte* begin, std::size_t at, const std::byte* end) noexcept {
    rest_.reached = true;
    rest_.offset = offset_ + at;
    rest_.length = read_word(begin + at);
    rest_.unchecked = rest_.length != 0;
    watch_rest(begin + at, end);
}

void RecordCopier::watch_rest(const std::byte* begin, const std::byte* end) noexcept {
    if (!rest_.unchecked) rest_.unchecked = std::find_if(begin, end, [](std::byte b) { return b != std::byte{0}; }) != end;
}

void RecordCopier::add_to(RunResult& result) const noexcept {
    result.colrow_count = counts_.colrow;
    result.lossy_count = counts_.lossy;
    result.split_count = counts_.split;
    result.split_arrays = counts_.split_arrays;
    result.over_limit_count = counts_.over_limit;
    result.unsigned_count = counts_.unsigned_arrays;
    result.unsigned_split_count = counts_.unsigned_split;
    result.unsigned_split_arrays = counts_.unsigned_split_arrays;
    result.unchecked_rest = rest_.unchecked;
    result.ends_with_endlib = last_is_endlib_;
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

RunResult run_copy(ByteSource& input, BlockSink& output, RepairListener& listener) {
    return run_copy(input, output, listener, WalkShape{});
}

RunResult run_copy(ByteSource& input, BlockSink& output, RepairListener& listener, const WalkShape& shape) {
    return run_copy(input, output, listener, shape, SplitRules{});
}

RunResult run_copy(ByteSource& input, BlockSink& output, RepairListener& listener, const WalkShape& shape,
                   const SplitRules& rules) {
    RecordCopier walker(listener, shape, rules);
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
        std::size_t count = walker.take_replay({block.data, block.capacity});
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
        std::byte* begin = walker.prepend_held_back(block.data);
        if (count == 0) {
            // End of input or a read error. A held-back element is walked
            // as it stands; held-back bytes of a record pass as they stand.
            if (walker.release_held_element()) {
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
        const BlockOutput walked = walker.walk(begin, block.data + count);
        if (const int error = output.submit(walked.pieces)) {
            write_failed(error);
            break;
        }
        if (walked.queued) {
            if (const int error = walker.emit_queued(output)) {
                write_failed(error);
                break;
            }
        }
    }

    const int finish_error = output.finish();
    if (result.end != RunEnd::write_error && finish_error != 0) write_failed(finish_error);
    if (result.end == RunEnd::clean) {
        const WalkEnd walk_end = walker.end_of_input();
        if (walk_end.inside_record) {
            result.end = RunEnd::inside_record;
            result.record_offset = walk_end.record_offset;
        }
    }
    walker.add_to(result);
    result.first_head = read_head(first_head);
    if (result.end != RunEnd::clean) result.ends_with_endlib = false;
    result.chain_whole = result.end == RunEnd::clean && !element_released && !walker.rest_reached();
    return result;
}

} // namespace strmfix
