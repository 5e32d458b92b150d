// The walk of an input that can be read at any offset (a regular file),
// in stretches walked side by side on threads of their own, for a look
// that writes nothing.
//
// Every stretch after the first starts at a guessed record boundary and is
// walked as if the input began there; the stretch before it is walked up to
// that boundary and no further. Its walk counts only when the chain ends
// exactly there with every record decided (RunResult::chain_whole): from
// that record on the chain is the one the later stretch followed. Where it
// does not, the input from the start of that stretch is walked again, on
// the caller's thread, to its end. The result is that of one walk from the
// start, whatever the boundaries: they change the speed, never the answer.
#pragma once

#include "io/byte_io.hpp"
#include "walk/aref_split.hpp"
#include "walk/lanes.hpp"
#include "walk/walk_result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace strmfix {

// Where the stretches of a walk of `size` bytes in up to `count` stretches
// start: 0, then a guessed record boundary just past each even share of the
// input. A share where no record chain shows within its first bytes is
// walked with the stretch before it. A read that fails gives no further
// stretch: the walk meets the failure where it lies.
std::vector<std::uint64_t> plan_stretches(PositionalSource& input, std::uint64_t size, std::size_t count);

// The listeners of a stretch walk, one per stretch.
class StretchListeners {
public:
    // The listener for stretch `index`, walked from `begin`. Repair offsets
    // are those of the input; a repair's index counts the stretch's own
    // repairs before it. Asked again for the same index when the input from
    // that stretch on is walked again: only the repairs told to the listener
    // given last count.
    virtual RepairListener& listener(std::size_t index, std::uint64_t begin) = 0;
    // Stretch `index`'s listener has heard all it will, and counts: every
    // stretch before it has been told of so already. Told while the other
    // stretches are walked, on any of the walk's threads, one at a time,
    // so that what a stretch heard can be merged and let go early.
    virtual void final(std::size_t /*index*/) {}
    // Where stretch `index`'s output goes, asked just after its listener:
    // null throws it away (a look), and no output away from the walk's
    // blocks is then made.
    virtual BlockSink* sink(std::size_t /*index*/) { return nullptr; }

protected:
    ~StretchListeners() = default;
};

struct StretchWalk {
    RunResult result; // as one walk from the start would end
    std::size_t counted = 0; // the listeners whose repairs count: those below this index
};

// Walks the input from offset 0 to its end in stretches from `starts`
// (starts[0] is 0, the others increasing), splitting arrays as `rules`
// allow, on `workers` threads (0: one per stretch), the caller's among
// them: each takes the next stretch not yet taken, so that a thread on a
// slower CPU walks fewer. Threads are started with every signal blocked,
// so that handlers run on the caller's thread.
StretchWalk walk_stretches(PositionalSource& input, std::span<const std::uint64_t> starts, StretchListeners& listeners,
                           const WalkShape& shape, const SplitRules& rules, std::size_t workers);

} // namespace strmfix
