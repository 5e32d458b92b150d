// The walk in stretches side by side against the plain model of the walk
// (walk_oracle.hpp): whatever the stretches' starts (record boundaries,
// places inside records or inside elements to split, odd offsets), the
// repairs and the end must be those of the model's one walk from the start.
#pragma once

#include "walk/stretch_walk.hpp"
#include "walk_oracle.hpp"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace strmfix::testing {

// Bytes in memory read at any offset, from any thread.
class MemoryPositionalSource final : public PositionalSource {
public:
    explicit MemoryPositionalSource(const Bytes& bytes) noexcept : bytes_(bytes) {}
    IoResult read_at(std::span<std::byte> into, std::uint64_t offset) override {
        if (offset >= bytes_.size()) return {};
        const std::size_t count = std::min<std::size_t>(into.size(), bytes_.size() - offset);
        std::memcpy(into.data(), bytes_.data() + offset, count);
        return {count, 0};
    }

private:
    const Bytes& bytes_;
};

// A listener per stretch, each keeping all it heard.
class RecordingStretches final : public StretchListeners {
public:
    explicit RecordingStretches(std::size_t count) : of_(count) {}
    RepairListener& listener(std::size_t index, std::uint64_t) override {
        of_.at(index) = RecordingListener{};
        return of_[index];
    }
    // The repairs that count, in order.
    std::vector<Repair> counted(std::size_t stretches) const {
        std::vector<Repair> repairs;
        for (std::size_t k = 0; k < stretches && k < of_.size(); ++k)
            repairs.insert(repairs.end(), of_[k].repairs.begin(), of_[k].repairs.end());
        return repairs;
    }

private:
    std::vector<RecordingListener> of_;
};

// The starts of the stretches: 0, then `boundaries` that lie inside the
// input, in order, each once.
inline std::vector<std::uint64_t> stretch_starts(std::vector<std::uint64_t> boundaries, std::size_t size) {
    std::vector<std::uint64_t> starts{0};
    std::sort(boundaries.begin(), boundaries.end());
    for (const std::uint64_t at : boundaries)
        if (at > starts.back() && at <= size) starts.push_back(at);
    return starts;
}

// Walks `input` in stretches from `starts` and describes every difference
// from the model in repairs (offset, counts, arrays) and end state; an
// empty string means they agree. `all_counted` tells whether every
// stretch's own walk counted (no stretch walked again). Arrays are split
// as `rules` allow.
inline std::string compare_stretches_with_oracle(const Bytes& input, const std::vector<std::uint64_t>& starts,
                                                 const WalkShape& shape = {}, bool* all_counted = nullptr,
                                                 const SplitRules& rules = {}) {
    const OracleResult want = oracle_walk(input, rules);
    if (want.too_large) return "";
    MemoryPositionalSource source(input);
    RecordingStretches listeners(starts.size());
    const StretchWalk walked = walk_stretches(source, starts, listeners, shape, rules);
    if (all_counted != nullptr) *all_counted = walked.counted == starts.size();
    const RunResult& got = walked.result;
    const std::vector<Repair> repairs = listeners.counted(walked.counted);
    std::ostringstream diff;
    if (repairs.size() != want.repairs.size())
        diff << "repairs " << repairs.size() << " instead of " << want.repairs.size() << "; ";
    std::uint64_t lossy = 0, splits = 0, split_arrays = 0, over_limit = 0, colrows = 0;
    std::uint64_t unsigned_splits = 0, unsigned_split_arrays = 0;
    for (std::size_t i = 0; i < want.repairs.size(); ++i) {
        const OracleRepair& w = want.repairs[i];
        // A well-formed COLROW split under --split-unsigned is told apart
        // from the 12-byte ones.
        if (w.well_formed) {
            if (w.arrays > 0) ++unsigned_splits, unsigned_split_arrays += w.arrays;
        } else {
            ++colrows;
            if (w.arrays == 0 && (w.columns > 0xFFFF || w.rows > 0xFFFF)) ++lossy;
            if (w.arrays > 0) ++splits, split_arrays += w.arrays;
            if (w.why == KeptWhy::over_limit) ++over_limit;
        }
        if (i >= repairs.size()) continue;
        const Repair& g = repairs[i];
        if (g.offset != w.offset || g.columns != w.columns || g.rows != w.rows || g.arrays != w.arrays ||
            g.kept_why != w.why || g.well_formed != w.well_formed)
            diff << "repair " << i << " is (" << g.offset << ", " << g.columns << " x " << g.rows << ", " << g.arrays
                 << " arrays) instead of (" << w.offset << ", " << w.columns << " x " << w.rows << ", " << w.arrays
                 << " arrays); ";
    }
    if (got.colrow_count != colrows) diff << "colrow_count " << got.colrow_count << " instead of " << colrows << "; ";
    if (got.over_limit_count != over_limit)
        diff << "over_limit_count " << got.over_limit_count << " instead of " << over_limit << "; ";
    if (got.unsigned_count != want.unsigned_count || got.unsigned_split_count != unsigned_splits ||
        got.unsigned_split_arrays != unsigned_split_arrays)
        diff << "unsigned " << got.unsigned_count << ", split " << got.unsigned_split_count << " into "
             << got.unsigned_split_arrays << " instead of " << want.unsigned_count << ", " << unsigned_splits
             << " into " << unsigned_split_arrays << "; ";
    if (got.lossy_count != lossy) diff << "lossy_count " << got.lossy_count << " instead of " << lossy << "; ";
    if (got.split_count != splits || got.split_arrays != split_arrays)
        diff << "split " << got.split_count << " into " << got.split_arrays << " instead of " << splits << " into "
             << split_arrays << "; ";
    if (got.end != want.end)
        diff << "end " << static_cast<int>(got.end) << " instead of " << static_cast<int>(want.end) << "; ";
    if (want.end == RunEnd::inside_record && got.record_offset != want.record_offset)
        diff << "cut record at " << got.record_offset << " instead of " << want.record_offset << "; ";
    if (got.bytes_read != input.size()) diff << "read " << got.bytes_read << " of " << input.size() << "; ";
    if (got.unchecked_rest != want.unchecked_rest)
        diff << "unchecked_rest " << got.unchecked_rest << " instead of " << want.unchecked_rest << "; ";
    if (want.unchecked_rest &&
        (got.unchecked_offset != want.unchecked_offset || got.unchecked_length != want.unchecked_length))
        diff << "unchecked rest at " << got.unchecked_offset << " (length word " << got.unchecked_length
             << ") instead of " << want.unchecked_offset << " (" << want.unchecked_length << "); ";
    if (got.first_head != want.first_head || got.first_head_size != want.first_head_size)
        diff << "first head " << std::hex << got.first_head << std::dec << " of " << int{got.first_head_size}
             << " bytes instead of " << std::hex << want.first_head << std::dec << " of "
             << int{want.first_head_size} << "; ";
    if (got.ends_with_endlib != want.ends_with_endlib)
        diff << "ends_with_endlib " << got.ends_with_endlib << " instead of " << want.ends_with_endlib << "; ";
    if (!diff.str().empty()) {
        diff << "stretches from";
        for (const std::uint64_t at : starts) diff << ' ' << at;
    }
    return diff.str();
}

// The stretch starts a fuzz input chooses: the running sums of its slice
// sizes, so that the same bytes that slice the stream place the stretches;
// up to eight stretches, each a thread.
inline std::vector<std::uint64_t> fuzz_stretch_starts(const FuzzCase& c) {
    std::vector<std::uint64_t> boundaries;
    std::uint64_t at = 0;
    for (std::size_t i = 0; !c.setup.slices.empty() && boundaries.size() < 7; ++i) {
        at += std::max<std::size_t>(1, c.setup.slices[i % c.setup.slices.size()]);
        if (at >= c.input.size()) break;
        boundaries.push_back(at);
    }
    return stretch_starts(boundaries, c.input.size());
}

} // namespace strmfix::testing
