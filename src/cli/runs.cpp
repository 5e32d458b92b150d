#include "cli/runs.hpp"

#include "cli/pipeline.hpp"
#include "cli/check_walk.hpp"
#include "files/file_messages.hpp"
#include "files/file_policy.hpp"
#include "files/stop_signals.hpp"
#include "io/dense_output.hpp"
#include "reports/exit_status.hpp"
#include "reports/file_report.hpp"
#include "reports/json_report.hpp"
#include "reports/junit_report.hpp"
#include "reports/text_report.hpp"
#include "reports/verdict.hpp"
#include "walk/walk_result.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace strmfix {

FileReport report_for(std::string_view path, const RunSettings& settings) {
    FileReport report;
    report.strict = settings.strict;
    report.path = std::string(path);
    report.name = path == standard_stream_name ? "standard input" : quote_name(path);
    return report;
}

namespace {

// The writer of the run's report in the format asked for.
std::unique_ptr<ReportWriter> report_writer(const RunSettings& settings, Console& console, RunKind run, bool many) {
    switch (settings.report) {
    case ReportFormat::text: break;
    case ReportFormat::json: return std::make_unique<JsonReport>(console, run, many);
    case ReportFormat::junit: return std::make_unique<JunitReport>(console, run, many);
    }
    return std::make_unique<TextReport>(console, run, many);
}

// A file that the run could not go through: in trouble with `failure`, of
// the kind given or the kind its text tells. A `quiet` one is not told in
// text.
void in_trouble(FileReport& report, FaultKind kind, Failure failure, bool quiet = false) {
    report.faults.push_back({kind, std::move(failure), /*warning=*/false, quiet});
    report.verdict = Verdict::in_trouble;
}
void in_trouble(FileReport& report, Failure failure) {
    const FaultKind kind = kind_of(failure);
    in_trouble(report, kind, std::move(failure));
}

// `IN OUT`: the copy, its report filled as it goes. Repairs stay in the
// report only when OUT is put in place. From just before OUT takes its name
// until everything about it is told, `held` keeps a stop signal waiting, so
// that a stopped run has either put nothing in place or told all.
void copy_one(Console& console, FileReport& report, std::string_view input_path, std::string_view output_path,
              const RunSettings& settings, const ThreadPlan& plan, std::optional<StopSignalsHeld>& held) {
    Outcome<InputFile> opened_input = open_input(input_path, console.streams());
    if (!opened_input) return in_trouble(report, opened_input.failure());
    const InputFile& input = *opened_input;
    report.name = input.name;
    Outcome<OutputFile> opened_output = OutputFile::open(output_path, input, console.streams());
    if (!opened_output) return in_trouble(report, opened_output.failure());
    OutputFile& output = *opened_output;
    // Data and notices never share a stream.
    if (output.is_standard_output()) console.notices_to_standard_error();
    OutputChain chain(plan);
    BlockSink& sink = chain.start(output, compresses(output_path, output));
    SourceChain source(input, &console);
    RepairRecorder recorder(report, source.progress() != nullptr ? source.progress()->repairs() : nullptr);
    start_walk(report, settings.split);
    const RunResult result = source.walk_into(sink, recorder, settings.split);
    take_walk_result(report, result, settings.split, source.compressed());
    // A reader of the output stream that quit early has had all it wanted.
    const auto reader_gone = [&](int error) { return output.is_standard_output() && error == EPIPE; };

    if (result.end == RunEnd::write_error) {
        output.discard();
        report.nothing_in_place();
        return in_trouble(report, FaultKind::write_error, system_failure(result.error, output.name()),
                          reader_gone(result.error));
    }
    // Nothing of the stream came through, or what came is known wrong (a
    // gzip check failed): an existing OUT is worth more, and no repair is
    // in place to be told.
    const bool dropped = result.end == RunEnd::read_error &&
                         (result.bytes_read == 0 || result.fault.kind == DataFaultKind::known_wrong);
    if (dropped) {
        output.discard();
        report.nothing_in_place();
    } else if (const Outcome<void> prepared = output.prepare_to_place(); !prepared) {
        // Its data reaches the disk while a stop still leaves OUT as it was.
        report.nothing_in_place();
        return in_trouble(report, kind_of(prepared.failure()), prepared.failure());
    }
    held.emplace();
    if (!dropped) {
        if (const Outcome<void> placed = output.put_in_place(); !placed) {
            // What was read is kept even when the input failed part-way.
            report.nothing_in_place();
            return in_trouble(report, kind_of(placed.failure()), placed.failure(),
                              reader_gone(placed.failure().error));
        }
    }
    // A stream of records that is no whole library is copied all the same,
    // with a warning that leaves the status as it is.
    add_library_start_fault(report, result, /*warning=*/true);
    add_input_faults(report, result);
    add_library_end_fault(report, result, /*warning=*/true);
    add_rule_faults(report, result, settings.split);
    add_counts_lost_fault(report, RunKind::copy);
    add_over_limit_fault(report, RunKind::copy);
    report.verdict = verdict_of(report, /*written=*/true);
}

} // namespace

int copy_file(Console& console, std::string_view input_path, std::string_view output_path,
              const RunSettings& settings, const ThreadPlan& plan) {
    const std::unique_ptr<ReportWriter> writer = report_writer(settings, console, RunKind::copy, false);
    FileReport report = report_for(input_path, settings);
    std::optional<StopSignalsHeld> held;
    copy_one(console, report, input_path, output_path, settings, plan, held);
    Tally tally;
    tally.count(report, settings.strict);
    const int status = exit_status::of(RunKind::copy, tally);
    writer->file(report);
    writer->end(tally, status);
    return status;
}

int check_files(Console& console, std::span<const std::string_view> paths, const RunSettings& settings,
                const ThreadPlan& plan) {
    const std::unique_ptr<ReportWriter> writer = report_writer(settings, console, RunKind::check, paths.size() > 1);
    Tally tally;
    CheckSink checked;
    for (const std::string_view path : paths) {
        FileReport report = report_for(path, settings);
        Outcome<InputFile> input = open_input(path, console.streams());
        if (!input) in_trouble(report, input.failure());
        else check_walk(*input, checked, report, settings.split, plan.stretch_threads);
        // With --strict a warning makes a sound file one to repair.
        if (settings.strict && report.verdict == Verdict::sound && report.rule_warnings() > 0)
            report.verdict = Verdict::to_repair;
        tally.count(report, false);
        writer->file(report);
    }
    const int status = exit_status::of(RunKind::check, tally);
    writer->end(tally, status);
    return status;
}

namespace {

// Writes `bytes` through `sink`, block by block, and finishes it; returns
// the first errno, or 0.
int write_through(BlockSink& sink, std::span<const std::byte> bytes) {
    DenseOutput dense(sink);
    int error = dense.put_bytes(bytes);
    if (error == 0) error = dense.flush();
    const int finish_error = sink.finish();
    return error != 0 ? error : finish_error;
}

// Threads that do the parts of a job side by side with the thread that
// hands it out, made as the first job needs them and kept for the later
// ones: a run over many files starts them once, not for every batch. They
// get none of the stop signals (see OutputChain).
class SideBySide {
public:
    explicit SideBySide(std::size_t most) : most_(most) {}
    SideBySide(const SideBySide&) = delete;
    SideBySide& operator=(const SideBySide&) = delete;
    ~SideBySide();

    // Calls `part` with each of 0 .. count-1, once each, on up to `most`
    // threads, the caller's among them; returns when all are done.
    void run(std::size_t count, const std::function<void(std::size_t)>& part);

private:
    void serve(std::uint64_t seen);
    void take_parts();

    std::size_t most_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable job_given_, job_done_;
    const std::function<void(std::size_t)>* part_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
    std::uint64_t job_ = 0;    // jobs handed out so far
    std::size_t working_ = 0;  // threads not yet done with the job
    bool ending_ = false;
};

SideBySide::~SideBySide() {
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    job_given_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void SideBySide::take_parts() {
    for (std::size_t i; (i = next_.fetch_add(1)) < count_;) (*part_)(i);
}

void SideBySide::serve(std::uint64_t seen) {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            job_given_.wait(lock, [&] { return ending_ || job_ != seen; });
            if (ending_) return;
            seen = job_;
        }
        take_parts();
        const std::lock_guard lock(mutex_);
        if (--working_ == 0) job_done_.notify_one();
    }
}

void SideBySide::run(std::size_t count, const std::function<void(std::size_t)>& part) {
    if (const std::size_t wanted = std::min(count, most_); threads_.size() + 1 < wanted) {
        const StopSignalsHeld held;
        try {
            while (threads_.size() + 1 < wanted) threads_.emplace_back([this, seen = job_] { serve(seen); });
        } catch (const std::system_error&) {
            // Fewer threads (a limit on them): the ones there do all.
        }
    }
    {
        const std::lock_guard lock(mutex_);
        part_ = &part;
        count_ = count;
        next_.store(0);
        working_ = threads_.size();
        ++job_;
    }
    job_given_.notify_all();
    // The other threads are done with `part` before this returns, also when
    // a part of the caller's throws.
    std::exception_ptr thrown;
    try {
        take_parts();
    } catch (...) {
        thrown = std::current_exception();
    }
    std::unique_lock lock(mutex_);
    job_done_.wait(lock, [&] { return working_ == 0; });
    part_ = nullptr;
    if (thrown) std::rethrow_exception(thrown);
}

// What a --in-place run keeps from one file to the next.
class InPlaceRun {
public:
    InPlaceRun(Console& console, ReportWriter& writer, const RunSettings& settings, const ThreadPlan& plan);

    // One file: looked at, and rewritten only when it has COLROW records to
    // repair and nothing the repair cannot mend. A rewritten file waits with
    // others to be put in place; every file is told in the order given.
    void file(std::string_view path);
    // Puts the files that wait in place; how every file ended.
    const Tally& finish();

private:
    // A file rewritten under a temporary name, with its report.
    struct Ready {
        InputFile input;
        OutputFile output;
        FileReport report;
        std::pair<dev_t, ino_t> identity;
    };

    // Fills `report`; true when the file was rewritten and waits in `ready_`
    // (its report moved there).
    bool check_and_write(std::string_view path, FileReport& report);
    // Whether the file of `status` is already rewritten and waits in `ready_`.
    bool waiting(const struct stat& status) const;
    // Syncs the waiting files' data in one go, renames each over its file,
    // syncs their folders, and tells each.
    void place_ready();
    // Tells one file's report: its repairs only when they are in place.
    void tell(FileReport& report);

    Console& console_;
    ReportWriter& writer_;
    const RunSettings& settings_;
    const ThreadPlan& plan_;
    Tally tally_;
    // Built once for all the files: the block the check walk of each file is
    // walked in, and a ring with its writer thread.
    CheckSink checked_;
    std::optional<OutputChain> chain_;
    // The originals kept under a backup name in this run: never taken as
    // files to repair when they are named later in the list.
    std::vector<std::pair<dev_t, ino_t>> backups_;
    // Files written and waiting to be put in place: a sync of many at once
    // costs about what one costs. Up to `most_ready_` files and
    // `ready_bytes_limit` bytes wait; each holds two descriptors. Their
    // files' identities, in the same order, looked through for every file.
    std::vector<Ready> ready_;
    std::vector<std::pair<dev_t, ino_t>> ready_identities_;
    std::size_t most_ready_ = 1;
    std::uint64_t ready_bytes_ = 0;
    static constexpr std::uint64_t ready_bytes_limit = 16 * 1024 * 1024;
    // Threads that sync a batch's files, each waiting on one file at a time.
    static constexpr std::size_t syncs_side_by_side = 64;
    SideBySide syncing_{syncs_side_by_side};
};

InPlaceRun::InPlaceRun(Console& console, ReportWriter& writer, const RunSettings& settings,
                       const ThreadPlan& plan)
    : console_(console), writer_(writer), settings_(settings), plan_(plan) {
    // A backup is made as its file is put in place, and a later file of
    // the list may name it: with a suffix, each file is placed at once.
    rlimit files = {};
    if (settings.backup_suffix.empty() && ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        // Two descriptors each, and room kept for the file being written.
        const rlim_t spare = files.rlim_cur > 32 ? (files.rlim_cur - 32) / 2 : 1;
        most_ready_ = static_cast<std::size_t>(std::clamp<rlim_t>(spare, 1, 1024));
    }
}

void InPlaceRun::tell(FileReport& report) {
    if (report.verdict != Verdict::repaired) report.nothing_in_place();
    tally_.count(report, settings_.strict);
    writer_.file(report);
}

void InPlaceRun::file(std::string_view path) {
    FileReport report = report_for(path, settings_);
    if (!check_and_write(path, report)) {
        // Told after the lines of the files before it.
        place_ready();
        return tell(report);
    }
    // The stop handler removes one named temporary: such a one is the last
    // of its batch, placed at once; unnamed ones vanish with the process.
    const bool named = ready_.back().output.named_temporary();
    if (named || ready_.size() >= most_ready_ || ready_bytes_ >= ready_bytes_limit) place_ready();
}

bool InPlaceRun::waiting(const struct stat& status) const {
    const std::pair identity{status.st_dev, status.st_ino};
    return std::find(ready_identities_.begin(), ready_identities_.end(), identity) != ready_identities_.end();
}

const Tally& InPlaceRun::finish() {
    place_ready();
    return tally_;
}

void InPlaceRun::place_ready() {
    if (ready_.empty()) return;
    // The data of each on the disk before any name changes. Each file was
    // started on its way to the disk as it was written, and its sync
    // (fsync) waits for it alone, never for what other programs left
    // unwritten on the file system. Many files are synced side by side: a
    // file system commits its journal and flushes the disk's cache once for
    // the syncs that come together.
    std::vector<std::optional<Failure>> failed(ready_.size());
    const auto sync = [&](std::size_t i) {
        if (const Outcome<void> prepared = ready_[i].output.prepare_to_place(); !prepared)
            failed[i] = prepared.failure();
    };
    if (ready_.size() > 1) syncing_.run(ready_.size(), sync);
    else sync(0);
    // From the first rename until every file is told, a stop signal waits
    // (see copy_one).
    const StopSignalsHeld held;
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < ready_.size(); ++i) {
        if (failed[i]) continue;
        if (const Outcome<void> placed = ready_[i].output.put_in_place(OutputFile::FolderSync::later); !placed) {
            failed[i] = placed.failure();
            continue;
        }
        if (std::string folder = ready_[i].output.replaced_in();
            !folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(std::move(folder));
    }
    for (const std::string& folder : folders) sync_folder(folder);
    for (std::size_t i = 0; i < ready_.size(); ++i) {
        Ready& ready = ready_[i];
        if (failed[i]) {
            in_trouble(ready.report, *failed[i]);
        } else {
            if (!settings_.backup_suffix.empty()) backups_.push_back(ready.identity);
            ready.report.verdict = verdict_of(ready.report, /*written=*/true);
        }
        tell(ready.report);
    }
    ready_.clear();
    ready_identities_.clear();
    ready_bytes_ = 0;
}

bool InPlaceRun::check_and_write(std::string_view path, FileReport& report) {
    if (path == standard_stream_name) {
        in_trouble(report, refusal(FailureKind::not_in_place, messages::not_in_place, report.name));
        return false;
    }
    std::optional<Outcome<InputFile>> opened;
    opened.emplace(open_input(path, console_.streams(), /*regular_only=*/true));
    // The file named again (the same name, another path to it, a symbolic
    // link) while its repair waits: the repair is put in place first, and
    // this name is opened again to find the file it made.
    if (*opened && waiting((*opened)->status)) {
        opened.reset();
        place_ready();
        opened.emplace(open_input(path, console_.streams(), /*regular_only=*/true));
    }
    if (!*opened) {
        in_trouble(report, opened->failure());
        return false;
    }
    InputFile& input = **opened;
    report.name = input.name;
    const auto trouble = [&](FailureKind kind, std::string what) {
        in_trouble(report, refusal(kind, std::move(what), input.name));
        return false;
    };
    const auto failed = [&](Failure failure) {
        in_trouble(report, std::move(failure));
        return false;
    };
    const std::pair identity{input.status.st_dev, input.status.st_ino};
    if (std::find(backups_.begin(), backups_.end(), identity) != backups_.end())
        return trouble(FailureKind::backup_of_this_run, messages::backup_of_this_run);
    // A check walk first, so that a sound file is never rewritten (same inode,
    // same time) and a file in trouble is left as it is. A file that fits
    // in a block keeps the check walk's output, splits and all, to be written as
    // it stands: a run over many small files reads and walks each once.
    const bool small = fits_in_a_block(static_cast<std::uint64_t>(input.status.st_size));
    checked_.keep_up_to(small ? small_output_limit : 0);
    const RunResult checked = check_walk(input, checked_, report, settings_.split, /*threads=*/1);
    if (report.verdict != Verdict::to_repair) return false;
    const bool compressed = report.compressed.value_or(false);

    Outcome<OutputFile> replacement = OutputFile::replacing(path, input, settings_.backup_suffix);
    if (!replacement) return failed(replacement.failure());
    OutputFile& output = *replacement;
    if (!chain_) chain_.emplace(plan_);
    RunResult result;
    if (const std::optional<std::span<const std::byte>> kept = checked_.kept(); small && kept) {
        // A change to the file since the check walk shows when it is put in place.
        result = checked;
        // The temporary's own descriptor: it is closed, close errors told,
        // as it is put in place.
        if (const int error = write_through(chain_->start(output, compressed, kept->size(), !compressed), *kept)) {
            result.end = RunEnd::write_error;
            result.error = error;
        }
    } else {
        if (::lseek(input.fd, 0, SEEK_SET) != 0) return failed(system_failure(errno, input.name));
        BlockSink& sink = chain_->start(output, compressed, checked.bytes_read);
        SourceChain source(input);
        // The check walk has the repairs; this walk must find as many, or the
        // file changed.
        struct : RepairListener {
            void repaired(const Repair&) override {}
        } ignored;
        result = source.walk_into(sink, ignored, settings_.split);
    }
    if (result.end == RunEnd::write_error) {
        output.discard();
        in_trouble(report, FaultKind::write_error, system_failure(result.error, output.name()));
        return false;
    }
    FileReport rewalked;
    if (add_library_faults(rewalked, result) || result.colrow_count != checked.colrow_count ||
        result.unsigned_split_count != checked.unsigned_split_count) {
        output.discard();
        return trouble(FailureKind::changed_while_read, messages::changed_while_read);
    }
    if (const Outcome<void> finished = output.finish_writing(); !finished) return failed(finished.failure());
    ready_bytes_ += result.bytes_read;
    ready_.push_back({std::move(input), std::move(*replacement), std::move(report), identity});
    ready_identities_.push_back(identity);
    return true;
}

} // namespace

int repair_in_place(Console& console, std::span<const std::string_view> paths, const RunSettings& settings,
                    const ThreadPlan& plan) {
    const std::unique_ptr<ReportWriter> writer =
        report_writer(settings, console, RunKind::in_place, paths.size() > 1);
    InPlaceRun run(console, *writer, settings, plan);
    for (const std::string_view path : paths) run.file(path);
    const Tally& tally = run.finish();
    const int status = exit_status::of(RunKind::in_place, tally);
    writer->end(tally, status);
    return status;
}

} // namespace strmfix
