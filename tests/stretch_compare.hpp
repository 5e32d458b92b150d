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
    explicit RecordingStretches(std::size_t count, const SplitRules& rules = {}) : of_(count), rules_(rules) {}
    RepairListener& listener(std::size_t index, std::uint64_t) override {
        of_.at(index) = RecordingListener{};
        of_[index].rules = StreamRules(rules_.set_dates);
        return of_[index];
    }
    // Stretches told final join the rules at once, in order, and must
    // count; the others are appended at the end, as the file's report does.
    void final(std::size_t index) override {
        if (index != finals_) order_broken_ = true;
        finals_ = index + 1;
        merged_.append(of_.at(index).rules);
        of_[index].rules = StreamRules{};
    }
    StreamRules counted_rules(std::size_t stretches) const {
        StreamRules rules = merged_;
        for (std::size_t k = finals_; k < stretches && k < of_.size(); ++k) rules.append(of_[k].rules);
        return rules;
    }
    // Whether the finals came out of order or past the stretches that count.
    bool finals_wrong(std::size_t stretches) const { return order_broken_ || finals_ > stretches; }
    // The repairs that count, in order.
    std::vector<Repair> counted(std::size_t stretches) const {
        std::vector<Repair> repairs;
        for (std::size_t k = 0; k < stretches && k < of_.size(); ++k)
            repairs.insert(repairs.end(), of_[k].repairs.begin(), of_[k].repairs.end());
        return repairs;
    }

private:
    std::vector<RecordingListener> of_;
    SplitRules rules_;
    StreamRules merged_;
    std::size_t finals_ = 0;
    bool order_broken_ = false;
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
// from the model in repairs (offset, counts, arrays, why kept) and end
// state; an empty string means they agree. `all_counted` tells whether every
// stretch's own walk counted (no stretch walked again). Arrays are split
// as `rules` allow; the stretches are walked on `workers` threads (0: one
// per stretch).
inline std::string compare_stretches_with_oracle(const Bytes& input, const std::vector<std::uint64_t>& starts,
                                                 const WalkShape& shape = {}, bool* all_counted = nullptr,
                                                 const SplitRules& rules = {}, std::size_t workers = 0) {
    const OracleResult want = oracle_walk(input, rules);
    if (want.too_large) return "";
    MemoryPositionalSource source(input);
    RecordingStretches listeners(starts.size(), rules);
    const StretchWalk walked = walk_stretches(source, starts, listeners, shape, rules, workers);
    if (all_counted != nullptr) *all_counted = walked.counted == starts.size();
    // A repair's index counts its own stretch's repairs before it: not the model's.
    std::ostringstream diff;
    diff << compare_walk_with_oracle(input, want, listeners.counted(walked.counted), walked.result, false);
    diff << compare_rules_with_oracle(want, rules, listeners.counted_rules(walked.counted), walked.result);
    if (listeners.finals_wrong(walked.counted)) diff << "stretches told final out of order or past those that count; ";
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
