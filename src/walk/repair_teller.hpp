// The repairs of one walk, made and told: each 12-byte COLROW rewritten in
// place into its 8-byte form, each AREF element written as several, and why
// an element with a count to split was kept as it stands. Each is told to
// the listener as the walk meets it, in input order, and counted for the
// run's result.
#pragma once

#include "walk/aref_split.hpp"
#include "walk/walk_result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace strmfix {

class RepairTeller {
public:
    RepairTeller(RepairListener& listener, const SplitRules& rules) noexcept : listener_(listener), rules_(rules) {}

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

    // A record the stream's rules look at, told with the others at the
    // next tell_watched(); its data must last until then. At most
    // watched_at_once wait, so that a block of little else holds no long
    // list of them.
    void watch(const WatchedRecord& record) {
        if (watched_.size() == watched_at_once) tell_watched();
        watched_.push_back(record);
    }
    // Tells the listener of the records watched since the last call.
    void tell_watched() {
        if (watched_.empty()) return;
        listener_.watched_records(watched_);
        watched_.clear();
    }
    // Tells of the records the rules look at in an AREF element taken
    // whole (one to split), at input offset `offset`, after those watched
    // before it.
    void watch_element(std::span<const std::byte> element, std::uint64_t offset);

    // The counts of the repairs so far, into the run's result.
    void add_to(RunResult& result) const noexcept;

private:
    static constexpr std::size_t watched_at_once = 1024;
    RepairListener& listener_;
    SplitRules rules_;
    std::vector<WatchedRecord> watched_; // reused from block to block
    // Why the last element kept with a count to split was not split, until
    // its COLROW at input offset `colrow` is repaired.
    struct Pending {
        std::uint64_t colrow = UINT64_MAX;
        KeptNote note;
    } pending_;
    // The repairs so far, as the run's result tells them.
    struct Counts {
        std::uint64_t colrow = 0;
        std::uint64_t lossy = 0;
        std::uint64_t split = 0;
        std::uint64_t split_arrays = 0;
        std::uint64_t over_limit = 0;
        std::uint64_t unsigned_arrays = 0;
        std::uint64_t unsigned_kept = 0;
        std::uint64_t unsigned_split = 0;
        std::uint64_t unsigned_split_arrays = 0;
    } counts_;
};

} // namespace strmfix
