#include "walk/stretch_walk.hpp"

#include "walk/framing.hpp"
#include "walk/lanes.hpp"
#include "walk/record_copier.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>

namespace strmfix {

namespace {

// At each share's even point this much is read, and a record chain looked
// for in its first guess_reach bytes.
constexpr std::size_t guess_read_size = 64 * 1024;
constexpr std::size_t guess_reach = 16 * 1024;

// The input's bytes from `begin` up to `end` as a stream.
class RangeSource final : public ByteSource {
public:
    RangeSource(PositionalSource& input, std::uint64_t begin, std::uint64_t end) noexcept
        : input_(input), at_(begin), end_(end) {}

    IoResult read(std::span<std::byte> into) override {
        if (at_ >= end_) return {};
        if (into.size() > end_ - at_) into = into.first(static_cast<std::size_t>(end_ - at_));
        const IoResult got = input_.read_at(into, at_);
        at_ += got.count;
        return got;
    }

private:
    PositionalSource& input_;
    std::uint64_t at_;
    std::uint64_t end_;
};

// Where a walk that writes nothing works: one block, lent over and over.
class DiscardSink final : public BlockSink {
public:
    Block acquire() override { return {storage_.get() + block_headroom, default_block_size}; }
    int submit(std::span<const Piece>) override { return 0; }
    int finish() override { return 0; }
    bool discards() const noexcept override { return true; }

private:
    std::unique_ptr<std::byte[]> storage_ = std::make_unique_for_overwrite<std::byte[]>(block_headroom + default_block_size);
};

// Tells the repairs of a stretch at their offsets in the input.
class ShiftedListener final : public RepairListener {
public:
    ShiftedListener(RepairListener& inner, std::uint64_t by) noexcept : inner_(inner), by_(by) {}
    void repaired(const Repair& repair) override {
        Repair shifted = repair;
        shifted.offset += by_;
        inner_.repaired(shifted);
    }
    void watched(const WatchedRecord& record) override {
        WatchedRecord shifted = record;
        shifted.offset += by_;
        inner_.watched(shifted);
    }
    void watched_records(std::span<const WatchedRecord> records) override {
        shifted_.assign(records.begin(), records.end());
        for (WatchedRecord& record : shifted_) record.offset += by_;
        inner_.watched_records(shifted_);
    }

private:
    RepairListener& inner_;
    std::uint64_t by_;
    std::vector<WatchedRecord> shifted_; // reused from block to block
};

// Walks the input from `begin`, a record boundary, up to `end` as if it
// began and ended there; the result's offsets are those of the input.
RunResult walk_range(PositionalSource& input, std::uint64_t begin, std::uint64_t end, RepairListener& listener,
                     BlockSink* output, const WalkShape& shape, const SplitRules& rules) {
    RangeSource source(input, begin, end);
    std::optional<DiscardSink> discard;
    BlockSink& sink = output != nullptr ? *output : discard.emplace();
    ShiftedListener shifted(listener, begin);
    RunResult result = run_copy(source, sink, shifted, shape, rules);
    result.bytes_read += begin;
    // A stretch that came short (the file shrank meanwhile) ends nowhere
    // the next one can start from.
    if (end != UINT64_MAX && result.bytes_read != end) result.chain_whole = false;
    if (result.end == RunEnd::inside_record) result.record_offset += begin;
    if (result.unchecked_rest) result.unchecked_offset += begin;
    if (result.zero_padding) result.padding_offset += begin;
    return result;
}

// Whether a walk from `begin` that ended clean passed no record: it started
// at the end of the input or at a length word of 0 or 1.
bool passes_no_record(PositionalSource& input, std::uint64_t begin) {
    std::byte length[2];
    const IoResult got = input.read_at(length, begin);
    return got.error == 0 && (got.count == 0 || (got.count == 2 && read_word(length) < 2));
}

// Adds the walk of the stretch from `begin` to the walk of the input before it.
void follow(RunResult& walked, const RunResult& stretch, PositionalSource& input, std::uint64_t begin) {
    const bool endlib_before = walked.ends_with_endlib;
    const RunResult before = walked;
    walked = stretch;
    // The input's first four bytes, where the walk before held fewer: the
    // stretch's first bytes follow them.
    walked.first_head = before.first_head_size >= 4
                            ? before.first_head
                            : before.first_head | (stretch.first_head >> (8 * before.first_head_size));
    walked.first_head_size = static_cast<std::uint8_t>(std::min(4, before.first_head_size + stretch.first_head_size));
    walked.colrow_count += before.colrow_count;
    walked.lossy_count += before.lossy_count;
    walked.split_count += before.split_count;
    walked.split_arrays += before.split_arrays;
    walked.over_limit_count += before.over_limit_count;
    walked.unsigned_count += before.unsigned_count;
    walked.unsigned_kept_count += before.unsigned_kept_count;
    walked.unsigned_split_count += before.unsigned_split_count;
    walked.unsigned_split_arrays += before.unsigned_split_arrays;
    // The last record is the stretch's, unless it passed none.
    if (stretch.end == RunEnd::clean && passes_no_record(input, begin)) walked.ends_with_endlib = endlib_before;
}

// Every signal blocked for the calling thread while it lives, so that the
// threads it starts take none.
class SignalsBlocked {
public:
    SignalsBlocked() noexcept {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

} // namespace

std::vector<std::uint64_t> plan_stretches(PositionalSource& input, std::uint64_t size, std::size_t count) {
    std::vector<std::uint64_t> starts{0};
    if (count < 2) return starts;
    std::vector<std::byte> window(guess_read_size);
    for (std::size_t k = 1; k < count; ++k) {
        const std::uint64_t share = size / count * k;
        if (share <= starts.back()) continue;
        std::size_t have = 0;
        while (have < window.size()) {
            const IoResult got = input.read_at(std::span(window).subspan(have), share + have);
            if (got.error != 0) return starts;
            if (got.count == 0) break;
            have += got.count;
        }
        const std::span<const std::byte> bytes(window.data(), have);
        std::size_t at = guess_record_start(bytes, 0, guess_reach, share);
        if (at == bytes.size()) continue;
        if (const std::size_t after = after_element_end(bytes, at); after < bytes.size()) at = after;
        starts.push_back(share + at);
    }
    return starts;
}

StretchWalk walk_stretches(PositionalSource& input, std::span<const std::uint64_t> starts, StretchListeners& listeners,
                           const WalkShape& shape, const SplitRules& rules, std::size_t workers) {
    static constexpr std::uint64_t from_the_start[] = {0};
    if (starts.empty()) starts = from_the_start;
    const std::size_t count = starts.size();
    std::vector<RunResult> results(count);
    std::vector<std::exception_ptr> failures(count);
    std::vector<RepairListener*> heard(count);
    std::vector<BlockSink*> sinks(count);
    for (std::size_t k = 0; k < count; ++k) {
        heard[k] = &listeners.listener(k, starts[k]);
        sinks[k] = listeners.sink(k);
    }
    const auto walk = [&](std::size_t k) {
        try {
            const std::uint64_t end = k + 1 < count ? starts[k + 1] : UINT64_MAX;
            results[k] = walk_range(input, starts[k], end, *heard[k], sinks[k], shape, rules);
        } catch (...) {
            failures[k] = std::current_exception();
        }
    };
    // Stretches whose own walk counts, told in order as soon as it is
    // known: every stretch before them ended on the next one's start.
    std::mutex finals;
    std::vector<char> walked_yet(count, 0);
    std::size_t told_final = 0;
    const auto tell_finals = [&](std::size_t k) {
        const std::lock_guard lock(finals);
        walked_yet[k] = 1;
        while (told_final < count && walked_yet[told_final] && !failures[told_final] &&
               (told_final + 1 == count || results[told_final].chain_whole))
            listeners.final(told_final++);
    };
    std::atomic<std::size_t> next{0};
    const auto take_stretches = [&] {
        for (std::size_t k = next++; k < count; k = next++) {
            walk(k);
            tell_finals(k);
        }
    };
    {
        const std::size_t helpers = std::clamp<std::size_t>(workers == 0 ? count : workers, 1, count) - 1;
        std::vector<std::jthread> threads;
        threads.reserve(helpers);
        {
            // Fewer threads where one cannot start (a process limit): the
            // stretches are still all taken, by the threads there are.
            const SignalsBlocked blocked;
            for (std::size_t k = 0; k < helpers; ++k) {
                try {
                    threads.emplace_back(take_stretches);
                } catch (const std::system_error&) {
                    break;
                }
            }
        }
        take_stretches();
    }
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);

    StretchWalk walked;
    for (std::size_t k = 0; k < count; ++k) {
        RunResult stretch = results[k];
        const bool last = k + 1 == count;
        // The chain did not land on the next stretch's start: from this
        // stretch's start, which it did land on, the input is walked again.
        if (!last && !stretch.chain_whole) {
            RepairListener& listener = listeners.listener(k, starts[k]);
            stretch = walk_range(input, starts[k], UINT64_MAX, listener, listeners.sink(k), shape, rules);
        }
        if (k == 0)
            walked.result = stretch;
        else
            follow(walked.result, stretch, input, starts[k]);
        walked.counted = k + 1;
        if (!last && !results[k].chain_whole) break;
    }
    return walked;
}

} // namespace strmfix
