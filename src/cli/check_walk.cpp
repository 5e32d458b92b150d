#include "cli/check_walk.hpp"

#include "io/file_io.hpp"
#include "io/input_format.hpp"
#include "io/threads.hpp"
#include "reports/verdict.hpp"
#include "walk/stretch_walk.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <unistd.h>

namespace strmfix {

namespace {

// The file from its start as a stream, to tell its format.
class StreamAt final : public ByteSource {
public:
    explicit StreamAt(PositionalSource& file) noexcept : file_(file) {}
    IoResult read(std::span<std::byte> into) override {
        const IoResult got = file_.read_at(into, at_);
        at_ += got.count;
        return got;
    }

private:
    PositionalSource& file_;
    std::uint64_t at_ = 0;
};

// The output of a stretch read for what it holds (--info). Its block is
// taken when the walk starts and given back when it ends, so that only the
// stretches being walked hold one.
class FactsOfStretch final : public BlockSink {
public:
    Block acquire() override {
        if (!storage_) storage_ = std::make_unique_for_overwrite<std::byte[]>(block_headroom + default_block_size);
        return {storage_.get() + block_headroom, default_block_size};
    }
    int submit(std::span<const Piece> pieces) override {
        for (const Piece piece : pieces) facts.feed(piece);
        return 0;
    }
    int finish() override {
        storage_.reset();
        return 0;
    }

    StreamFacts facts;

private:
    std::unique_ptr<std::byte[]> storage_;
};

// The repairs of each stretch, recorded apart on the stretch's own thread
// and added to the file's report in the order of the stretches.
class RecordEach final : public StretchListeners {
public:
    RecordEach(std::size_t stretches, const SplitRules& rules, bool read_facts)
        : parts_(stretches), recorders_(stretches), facts_(read_facts ? stretches : 0), rules_(rules) {}
    BlockSink* sink(std::size_t index) override {
        if (facts_.empty()) return nullptr;
        return &facts_.at(index).emplace();
    }
    // Appends the facts of the stretches below `counted` to `into`.
    void add_facts_to(StreamFacts& into, std::size_t counted) {
        for (std::size_t k = 0; k < counted && k < facts_.size(); ++k)
            if (facts_[k]) into.append(facts_[k]->facts);
    }
    RepairListener& listener(std::size_t index, std::uint64_t) override {
        parts_.at(index) = FileReport{};
        parts_[index].rules = StreamRules(rules_.set_dates);
        // A name the stretches before have told needs no entry of this
        // stretch: each stretch's table holds only names new since then.
        parts_[index].rules.consult(merged_, merged_lock_);
        recorders_[index].emplace(parts_[index]);
        return *recorders_[index];
    }
    // The rules of a stretch that counts join the file's at once: each
    // stretch's table of names is let go as soon as it can be.
    void final(std::size_t index) override {
        StreamRules told = std::move(parts_.at(index).rules);
        parts_[index].rules = StreamRules{};
        const std::lock_guard lock(merged_lock_);
        merged_.append(std::move(told));
        merged_count_ = index + 1;
    }
    // Adds the repairs of the stretches below `counted` to `report`.
    void add_to(FileReport& report, std::size_t counted) {
        const std::lock_guard lock(merged_lock_);
        report.rules.append(std::move(merged_));
        merged_ = StreamRules{};
        for (std::size_t k = 0; k < counted && k < parts_.size(); ++k) {
            report.repairs += parts_[k].repairs;
            report.split_arrays += parts_[k].split_arrays;
            report.unsigned_split_arrays += parts_[k].unsigned_split_arrays;
            report.over_limit += parts_[k].over_limit;
            report.log.append(parts_[k].log);
            if (k >= merged_count_) report.rules.append(std::move(parts_[k].rules));
            parts_[k].rules = StreamRules{};
        }
    }

private:
    std::vector<FileReport> parts_;
    std::vector<std::optional<RepairRecorder>> recorders_;
    std::vector<std::optional<FactsOfStretch>> facts_;
    SplitRules rules_;
    StreamRules merged_; // the rules of the stretches told final, in order
    std::shared_mutex merged_lock_;
    std::size_t merged_count_ = 0;
};

} // namespace

std::optional<RunResult> check_in_stretches(const InputFile& input, unsigned threads, FileReport& report,
                                            const SplitRules& rules, StreamFacts* facts) {
    if (threads < 2 || !S_ISREG(input.status.st_mode)) return std::nullopt;
    const off_t position = ::lseek(input.fd, 0, SEEK_CUR);
    if (position < 0 || position >= input.status.st_size) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(input.status.st_size - position);
    const std::uint64_t count = stretch_count(threads, size);
    if (count < 2) return std::nullopt;
    FdPositionalSource file(input.fd, static_cast<std::uint64_t>(position));
    {
        // gzip is inflated as a stream, and a file of another format, or
        // one that cannot be read, is told of by the walk as a stream.
        StreamAt start(file);
        InputSource format(start);
        if (format.start().error != 0 || format.compressed()) return std::nullopt;
    }
    const std::vector<std::uint64_t> starts = plan_stretches(file, size, static_cast<std::size_t>(count));
    if (starts.size() < 2) return std::nullopt;
    RecordEach listeners(starts.size(), rules, facts != nullptr);
    const StretchWalk walked = walk_stretches(file, starts, listeners, {}, rules, threads);
    listeners.add_to(report, walked.counted);
    if (facts != nullptr) listeners.add_facts_to(*facts, walked.counted);
    return walked.result;
}

RunResult check_walk(const InputFile& input, CheckSink& sink, FileReport& report, const SplitRules& rules,
                     unsigned threads) {
    RunResult result;
    bool compressed = false;
    start_walk(report, rules);
    if (const std::optional<RunResult> walked = check_in_stretches(input, threads, report, rules)) {
        result = *walked;
    } else {
        SourceChain source(input);
        RepairRecorder recorder(report);
        result = source.walk_into(sink, recorder, rules);
        compressed = source.compressed();
    }
    take_walk_result(report, result, rules, compressed);
    add_library_faults(report, result);
    add_rule_faults(report, result, rules);
    add_counts_lost_fault(report, RunKind::check);
    add_over_limit_fault(report, RunKind::check);
    report.verdict = verdict_of(report, /*written=*/false);
    return result;
}

} // namespace strmfix
