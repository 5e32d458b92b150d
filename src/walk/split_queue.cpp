#include "walk/split_queue.hpp"

#include "io/dense_output.hpp"
#include "walk/framing.hpp"

#include <algorithm>
#include <cstring>

namespace strmfix {

std::size_t SplitQueue::take_replay(std::span<std::byte> into) noexcept {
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

void SplitQueue::replay_first(std::span<const std::byte> first, std::span<const std::byte> then) {
    std::vector<std::byte> replay(first.begin(), first.end());
    replay.insert(replay.end(), then.begin(), then.end());
    replay.insert(replay.end(), replay_.begin() + static_cast<std::ptrdiff_t>(replay_at_), replay_.end());
    replay_ = std::move(replay);
    replay_at_ = 0;
}

void SplitQueue::hold(const std::byte* begin, const std::byte* end) {
    // Room for the whole element and what follows it in its last block,
    // so that the buffer is never moved while it grows.
    element_.reserve(max_split_element + 2 * default_block_size);
    element_.assign(begin, end);
    element_held_ = true;
    element_look_ = {};
}

std::size_t SplitQueue::walk_held_element(const std::byte* begin, const std::byte* end, std::uint64_t offset) {
    const auto size = static_cast<std::size_t>(end - begin);
    // Never more than max_split_element: by then the verdict is known, or
    // the element's COLROW lies further.
    const std::size_t room = element_.size() < max_split_element ? max_split_element - element_.size() : 0;
    const std::size_t taken = std::min(size, room);
    element_.insert(element_.end(), begin, begin + taken);
    // An element followed that holds this one (its records before COLROW
    // are seen as strays) is looked on at first, as the input orders them.
    if (following()) follow(element_.data(), element_.data() + element_.size(), offset);
    // Resumed where the look with the bytes before stopped.
    const ArefSplit look = look_at_aref(element_, rules_, element_look_);
    if (look.verdict == ArefVerdict::need_more) {
        if (element_.size() < max_split_element) return 0;
        // Its COLROW still to come: kept, and followed from where the look
        // stands as the walk passes its records again.
        element_held_ = false;
        followed_.push_back({offset, element_look_});
        replay_element_first({begin + taken, end}, offset);
        return 0;
    }
    element_held_ = false;
    if (look.verdict == ArefVerdict::split) {
        teller_.watch_element(std::span<const std::byte>(element_).first(look.size), offset);
        replay_first(std::span<const std::byte>(element_).subspan(look.size), {begin + taken, end});
        element_.resize(look.size);
        teller_.report_split(offset, look);
        if (!discard_) {
            queued_.swap(element_);
            held_look_ = look;
            looks_ = {&held_look_, 1};
            stretches_.assign({{0, look.size, 0}});
        }
        element_.clear();
        return look.size;
    }
    // Kept: walked again from its AREF record, which is then passed as it is.
    if (KeptNote note; kept_note(look, note)) teller_.note_kept(offset, note);
    replay_element_first({begin + taken, end}, offset);
    return 0;
}

void SplitQueue::replay_element_first(std::span<const std::byte> then, std::uint64_t offset) {
    // The element's buffer becomes the replay: no second copy of up to
    // max_split_element bytes.
    element_.insert(element_.end(), then.begin(), then.end());
    element_.insert(element_.end(), replay_.begin() + static_cast<std::ptrdiff_t>(replay_at_), replay_.end());
    replay_.swap(element_);
    replay_at_ = 0;
    element_.clear();
    no_look_offset_ = offset;
}

void SplitQueue::follow(const std::byte* begin, const std::byte* end, std::uint64_t offset) {
    // In input order: an outer element's note before an inner one's.
    std::size_t kept = 0;
    for (Followed& element : followed_) {
        const ArefSplit look =
            look_on_at_aref({begin, end}, static_cast<std::size_t>(offset - element.offset), rules_, element.look);
        if (look.verdict == ArefVerdict::need_more) {
            followed_[kept++] = element;
        } else if (KeptNote note; kept_note(look, note)) {
            teller_.note_kept(element.offset, note);
        }
    }
    followed_.resize(kept);
}

bool SplitQueue::release_held_element(std::uint64_t offset) {
    if (!element_held_) return false;
    element_held_ = false;
    replay_element_first({}, offset);
    return true;
}

void SplitQueue::queue(const std::byte* begin, std::span<const Find> finds, std::span<const ArefSplit> looks,
                       std::size_t from, std::size_t end, std::uint64_t offset) {
    if (discard_) {
        tell_only(begin, finds, looks, offset);
        return;
    }
    queued_.assign(begin + from, begin + end);
    stretches_.clear();
    // The walk keeps its looks until the queue is written: no copy of them.
    looks_ = looks;
    std::size_t plain = 0; // where the bytes as they stand resume
    for (const Find& find : finds) {
        const std::size_t at = find.at - from;
        if (find.note) {
            teller_.note_kept(offset + find.at, looks[find.look]);
            continue;
        }
        if (!find.split) {
            teller_.repair(queued_.data() + at, offset + find.at);
            stretches_.push_back({plain, at + colrow_kept_size});
            plain = at + colrow_defective_size;
            continue;
        }
        if (plain < at) stretches_.push_back({plain, at});
        // The walk's look at the element: it is not looked at again.
        const ArefSplit& look = looks[find.look];
        teller_.report_split(offset + find.at, look);
        stretches_.push_back({at, at + look.size, find.look});
        plain = at + look.size;
    }
    if (plain < queued_.size()) stretches_.push_back({plain, queued_.size()});
}

void SplitQueue::tell_only(const std::byte* begin, std::span<const Find> finds, std::span<const ArefSplit> looks,
                           std::uint64_t offset) {
    for (const Find& find : finds) {
        if (find.note) {
            teller_.note_kept(offset + find.at, looks[find.look]);
        } else if (find.split) {
            teller_.report_split(offset + find.at, looks[find.look]);
        } else {
            // The repair is made on a copy of the record, for its counts.
            std::byte colrow[colrow_defective_size];
            std::memcpy(colrow, begin + find.at, sizeof colrow);
            teller_.repair(colrow, offset + find.at);
        }
    }
}

int SplitQueue::emit_queued(BlockSink& output) {
    DenseOutput dense(output);
    for (const QueuedStretch& stretch : stretches_) {
        const std::span<const std::byte> bytes(queued_.data() + stretch.begin, stretch.end - stretch.begin);
        int error = 0;
        if (stretch.split != as_it_stands) {
            SplitPieces pieces(bytes, looks_[stretch.split]);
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
    looks_ = {};
    return error;
}

} // namespace strmfix
