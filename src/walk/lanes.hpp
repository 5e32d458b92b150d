// The record chain through one stretch of bytes, followed in up to four
// lanes side by side. Pure over a span: it reads the bytes, writes nothing,
// and returns where the chain stands and which records it must repair.
#pragma once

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
    std::size_t lanes = 4;
    std::size_t min_lane_bytes = 4096;
};

inline constexpr std::size_t max_lanes = 4;

// Where the walk of a stretch left the chain.
struct ChainEnd {
    std::size_t at;   // the next record
    std::size_t last; // the record before it
    bool rest;        // `at` holds a length word of 0 or 1
};

// What the chain found: the offsets of the COLROW records to repair, in
// order. The later lanes keep their finds apart until they are known to
// lie on the chain.
struct ChainFinds {
    std::vector<std::size_t> repairs;
    std::array<std::vector<std::size_t>, max_lanes> lane_repairs;
};

// Follows the chain from `start` through every record that starts before
// `safe`; each such record has its whole decision (12 bytes) inside
// `bytes`. `offset` is the input offset of bytes[0], for the parity of
// guessed boundaries. Repairs are appended to finds.repairs.
ChainEnd walk_chain(std::span<const std::byte> bytes, std::size_t start, std::size_t safe, std::uint64_t offset,
                    const WalkShape& shape, ChainFinds& finds);

// One record at `at`, taken as frame_record decides with the bytes at hand:
// the lanes' step for the records their fast test leaves out, and the walk's
// step for the last bytes of a block, where fewer than 12 may be left.
struct RecordTaken {
    std::size_t next; // where the next record starts (may lie past the end)
    bool repair;      // the record is a COLROW to repair
    bool rest;        // a length word of 0 or 1: nothing further is framed
    bool wait;        // too few bytes to decide
};
RecordTaken take_record(std::span<const std::byte> bytes, std::size_t at) noexcept;

} // namespace strmfix
