// The AREF elements a walk writes as several, and the elements it holds
// back for their verdict.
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
// blocks they came from have gone to the output by then. An element whose
// COLROW is still to come when max_split_element bytes of it are held is
// kept as it stands and replayed; the look at it goes on along the records
// the walk passes ("follows" it), to judge its COLROW's counts and say why
// it is kept.
#pragma once

#include "io/byte_io.hpp"
#include "walk/aref_split.hpp"
#include "walk/lanes.hpp"
#include "walk/repair_teller.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace strmfix {

class SplitQueue {
public:
    // `discard`: the output goes nowhere, so the queue tells the repairs
    // and splits of the output it would write, and makes none of it.
    SplitQueue(RepairTeller& teller, const SplitRules& rules, bool discard) noexcept
        : teller_(teller), rules_(rules), discard_(discard) {}

    // Copies replayed input into `into`; returns how many bytes, 0 when
    // there is none.
    std::size_t take_replay(std::span<std::byte> into) noexcept;

    // Whether an AREF element is held back.
    bool holding() const noexcept { return element_held_; }
    // Holds back the AREF element at `begin`, with the input after it up
    // to `end`.
    void hold(const std::byte* begin, const std::byte* end);
    // Adds [begin, end), the input that follows it, to the element held
    // back from input offset `offset`, and looks on at it. Returns the element's size
    // when it is split and queued alone, the input after it then to be
    // replayed; 0 otherwise: its verdict still waits, or it is not split
    // and is replayed with the input after it, its AREF then passed as it
    // stands.
    std::size_t walk_held_element(const std::byte* begin, const std::byte* end, std::uint64_t offset);
    // At the end of the input: an AREF element still held back, from input
    // offset `offset`, is replayed to be walked record by record, as it
    // stands. Returns whether there was one.
    bool release_held_element(std::uint64_t offset);
    // Puts `bytes` in front of what is left to replay: input to walk again.
    void replay(std::span<const std::byte> bytes) { replay_first(bytes, {}); }
    // The input offset of the AREF element not to look at again: the one
    // replayed to be walked as it stands.
    std::uint64_t no_look_offset() const noexcept { return no_look_offset_; }

    // Whether the look at an element kept for its size still follows it.
    bool following() const noexcept { return !followed_.empty(); }
    // Looks on at the elements followed with [begin, end), the bytes at
    // input offset `offset` that the walk takes next; tells why each is
    // kept once its COLROW is judged. The bytes must reach back to the
    // record each look stands at.
    void follow(const std::byte* begin, const std::byte* end, std::uint64_t offset);

    // Copies [begin + from, begin + end) into the queue, `begin` standing
    // at input offset `offset`, repairs and reports `finds`, and lists the
    // stretches that emit_queued writes; the finds' looks are in `looks`,
    // which must stay as they are until then.
    void queue(const std::byte* begin, std::span<const Find> finds, std::span<const ArefSplit> looks,
               std::size_t from, std::size_t end, std::uint64_t offset);
    // Writes the queued output, in blocks acquired from `output`; returns
    // errno or 0.
    int emit_queued(BlockSink& output);

private:
    // What queue() tells of `finds` when the output is discarded: each
    // repair, split and note, in order, with nothing queued.
    void tell_only(const std::byte* begin, std::span<const Find> finds, std::span<const ArefSplit> looks,
                   std::uint64_t offset);
    // Puts `first` then `then` in front of what is left to replay.
    void replay_first(std::span<const std::byte> first, std::span<const std::byte> then);
    // The same for the held-back element, from input offset `offset`, then
    // `then`; the element's AREF is not looked at again.
    void replay_element_first(std::span<const std::byte> then, std::uint64_t offset);

    // A stretch of queued output: bytes as they stand, or an element to write
    // as its split pieces. It stays small: a block of split AREF elements
    // alone queues one per element.
    static constexpr std::uint32_t as_it_stands = UINT32_MAX;
    struct QueuedStretch {
        std::size_t begin, end;              // in the queued bytes
        std::uint32_t split = as_it_stands; // an element to split: its look in looks_
    };

    RepairTeller& teller_;
    SplitRules rules_;
    bool discard_;
    // An AREF element held back from the copier's next input offset on.
    std::vector<std::byte> element_;
    bool element_held_ = false;
    // How far the look at the held-back element has gone.
    ArefLook element_look_;
    // Output waiting for emit_queued, and how to write it.
    std::vector<std::byte> queued_;
    std::vector<QueuedStretch> stretches_;
    // The looks of the elements to split: the walk's, which it keeps until
    // emit_queued, or the held element's.
    std::span<const ArefSplit> looks_;
    ArefSplit held_look_;
    // Input to walk again before reading more, from replay_at_ on.
    std::vector<std::byte> replay_;
    std::size_t replay_at_ = 0;
    // The AREF element not to look at again: the one walked as it stands.
    std::uint64_t no_look_offset_ = UINT64_MAX;
    // The elements whose COLROW lay past what was held of them, outermost
    // first, each from its input offset on, with the look that follows it.
    // An AREF record among an element's records before COLROW makes it
    // stray, and a stray look ends at the next one: there are at most two.
    struct Followed {
        std::uint64_t offset;
        ArefLook look;
    };
    std::vector<Followed> followed_;
};

} // namespace strmfix
