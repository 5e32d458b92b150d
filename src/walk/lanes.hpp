// The record chain through one stretch of bytes, followed in up to six
// lanes side by side. Pure over a span: it reads the bytes, writes nothing,
// and returns where the chain stands and which records it must repair.
#pragma once

#include "io/byte_io.hpp"
#include "walk/aref_split.hpp"
#include "walk/take_record.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace strmfix {

// How the walk splits a block: up to `lanes` record chains followed side by
// side, each over at least `min_lane_bytes`. Later chains start at guessed
// record boundaries and count only where the chain before them lands
// exactly on their start, so the output is always that of one chain walked
// from the start; the shape changes the speed, never the result.
struct WalkShape {
    std::size_t lanes = 6;
    std::size_t min_lane_bytes = 4096;
};

inline constexpr std::size_t max_lanes = 6;

// Where the walk of a stretch left the chain.
struct ChainEnd {
    std::size_t at;   // the next record
    std::size_t last; // the last record passed before it; `start` when none was
    bool rest;        // `at` holds a length word of 0 or 1
    bool open;        // `at` starts an AREF element that may have to be
                      // split and runs past the bytes at hand
};

// A record the chain must change, or one the stream's rules look at
// (stream_rules.hpp). A record the chain must change: a COLROW to repair, or the AREF record
// of an element to write as several (see aref_split.hpp). Or, changing
// nothing, the AREF record of an element kept as it stands whose COLROW
// has a count over 32,767: why it is not split, for the repair of that
// COLROW to tell. An AREF record's find points at the look at its element,
// so that the element is not looked at again when it is written. A find
// stays small: a block of AREF elements alone has one per element.
struct Find {
    std::size_t at;
    bool split;
    bool note = false;
    bool watch = false; // a record the stream's rules look at, nothing to change

    std::uint32_t look = 0; // split or note: the look's index in ChainFinds::looks
};

// The most looks a block of the walk can carry: one per AREF element, and
// an element with a look is at least 48 bytes (AREF, SNAME, COLROW, XY and
// ENDEL).
inline constexpr std::size_t most_looks_per_block = default_block_size / 48;

// Makes room for one more look: at the first, room for as many as a block
// can carry, so that a block of AREF elements alone never holds a list
// being copied into one twice its size. A run that splits and notes
// nothing makes no room at all.
inline void room_for_a_look(std::vector<ArefSplit>& looks) {
    if (looks.size() < looks.capacity()) return;
    looks.reserve(std::max(most_looks_per_block, 2 * looks.size()));
}

// What the chain found, in order. The later lanes keep their finds apart
// until they are known to lie on the chain.
struct ChainFinds {
    std::vector<Find> finds;
    std::array<std::vector<Find>, max_lanes - 1> later_lane_finds; // lane k's at k - 1
    // The looks of the finds that carry one, in the order the lanes took
    // them; a look of a lane that is not on the chain is never asked for.
    std::vector<ArefSplit> looks;

    const ArefSplit& look(const Find& find) const noexcept { return looks[find.look]; }
    // Forgets the finds of the bytes walked before.
    void clear() noexcept {
        finds.clear();
        looks.clear();
    }
};

// Adds the record taken at `at` to `to` when it is a find, its look to
// `finds.looks` when it carries one.
inline void add_find(ChainFinds& finds, std::vector<Find>& to, std::size_t at, const RecordTaken& taken) {
    if (!taken.repair && !taken.split && !taken.note && !taken.watch) return;
    Find find{at, taken.split, taken.note, taken.watch};
    if (taken.split || taken.note) {
        find.look = static_cast<std::uint32_t>(finds.looks.size());
        room_for_a_look(finds.looks);
        finds.looks.push_back(taken.look);
    }
    to.push_back(find);
}

// Where the walk does not look at an AREF element again: its offset in the
// bytes, or none.
inline constexpr std::size_t look_everywhere = static_cast<std::size_t>(-1);

// Follows the chain from `start` through every record that starts before
// `safe`; each such record has its whole decision (12 bytes) inside
// `bytes`. `offset` is the input offset of bytes[0], for the parity of
// guessed boundaries. An AREF element is looked at with every byte of
// `bytes` after it, except the one at `no_look`. Finds are appended to
// finds.finds.
// An AREF element is split as `rules` allow.
ChainEnd walk_chain(std::span<const std::byte> bytes, std::size_t start, std::size_t safe, std::uint64_t offset,
                    std::size_t no_look, const WalkShape& shape, const SplitRules& rules, ChainFinds& finds);

// A guessed record boundary in [from, to): the first place, at an even
// offset of the input (`offset` is that of bytes[0]), where a chain of
// well-formed records starts, as the later lanes take it; bytes.size() when
// there is none. A guess saves work when it is right and costs none of the
// result when it is wrong: the chain before it must still land on it.
std::size_t guess_record_start(std::span<const std::byte> bytes, std::size_t from, std::size_t to,
                               std::uint64_t offset) noexcept;

// The end of the element that the record chain from `at` is in, or
// bytes.size() when no ENDEL shows before the last bytes at hand. An
// element to split is walked whole from its AREF record, so that a stretch
// or a lane starting inside one is never on the chain; the record after an
// ENDEL is.
// Records are framed as the walk frames them: a COLROW of 4-byte counts
// is 12 bytes under its length word of 8, so a start between an AREF and
// such a COLROW (on SNAME, STRANS, ...) still finds the element's ENDEL.
std::size_t after_element_end(std::span<const std::byte> bytes, std::size_t at) noexcept;

} // namespace strmfix
