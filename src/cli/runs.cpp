#include "cli/runs.hpp"

#include "cli/exit_status.hpp"
#include "cli/file_policy.hpp"
#include "cli/file_report.hpp"
#include "cli/pipeline.hpp"
#include "cli/json_report.hpp"
#include "cli/junit_report.hpp"
#include "cli/text_report.hpp"
#include "cli/verdict.hpp"
#include "io/dense_output.hpp"
#include "io/messages.hpp"
#include "walk/record_copier.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace strmfix {

namespace {

// A file's report before anything is known of it: its name as given and
// as messages name it.
FileReport report_for(std::string_view path) {
    FileReport report;
    report.path = std::string(path);
    report.name = path == standard_stream_name ? "standard input" : quote_name(path);
    return report;
}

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
// report only when OUT is put in place.
void copy_one(Console& console, FileReport& report, std::string_view input_path, std::string_view output_path,
              const RunSettings& settings) {
    Outcome<InputFile> opened_input = open_input(input_path, console.streams());
    if (!opened_input) return in_trouble(report, opened_input.failure());
    const InputFile& input = *opened_input;
    report.name = input.name;
    Outcome<OutputFile> opened_output = OutputFile::open(output_path, input, console.streams());
    if (!opened_output) return in_trouble(report, opened_output.failure());
    OutputFile& output = *opened_output;
    // Data and notices never share a stream.
    if (output.is_standard_output()) console.notices_to_standard_error();
    OutputChain chain(settings.plan);
    // Compressed by the name of the file written: a link's target, not the
    // link's own name.
    BlockSink& sink =
        chain.start(output, output_path != standard_stream_name && ends_with_gz(output.file_name()));
    SourceChain source(input, &console);
    RepairRecorder recorder(report, source.progress());
    const RunResult result = source.walk_into(sink, recorder);
    note_format(report, result, source.compressed());
    // A reader of the output stream that quit early has had all it wanted.
    const auto reader_gone = [&](int error) { return output.is_standard_output() && error == EPIPE; };

    if (result.end == RunEnd::write_error) {
        output.discard();
        report.nothing_in_place();
        return in_trouble(report, FaultKind::write_error, system_failure(result.error, output.name()),
                          reader_gone(result.error));
    }
    if (result.end == RunEnd::read_error &&
        (result.bytes_read == 0 || result.fault.kind == DataFaultKind::known_wrong)) {
        // Nothing of the stream came through, or what came is known wrong
        // (a gzip check failed): an existing OUT is worth more, and no
        // repair is in place to be told.
        output.discard();
        report.nothing_in_place();
    } else if (const Outcome<void> placed = output.put_in_place(); !placed) {
        // What was read is kept even when the input failed part-way.
        report.nothing_in_place();
        return in_trouble(report, kind_of(placed.failure()), placed.failure(),
                          reader_gone(placed.failure().error));
    }
    // A stream of records that is no whole library is copied all the same,
    // with a warning that leaves the status as it is.
    add_library_start_fault(report, result, /*warning=*/true);
    add_input_faults(report, result);
    add_library_end_fault(report, result, /*warning=*/true);
    add_counts_lost_fault(report, RunKind::copy);
    report.verdict = report.trouble() != nullptr ? Verdict::in_trouble
                     : report.repairs > 0        ? Verdict::repaired
                                                 : Verdict::sound;
}

} // namespace

int copy_file(Console& console, std::string_view input_path, std::string_view output_path,
              const RunSettings& settings) {
    const std::unique_ptr<ReportWriter> writer = report_writer(settings, console, RunKind::copy, false);
    FileReport report = report_for(input_path);
    copy_one(console, report, input_path, output_path, settings);
    Tally tally;
    tally.count(report.verdict);
    const int status = exit_status::of(RunKind::copy, tally);
    writer->file(report);
    writer->end(tally, status);
    return status;
}

int check_files(Console& console, std::span<const std::string_view> paths, const RunSettings& settings) {
    const std::unique_ptr<ReportWriter> writer = report_writer(settings, console, RunKind::check, paths.size() > 1);
    Tally tally;
    LookSink look;
    for (const std::string_view path : paths) {
        FileReport report = report_for(path);
        Outcome<InputFile> input = open_input(path, console.streams());
        if (!input) in_trouble(report, input.failure());
        else examine(*input, look, report, settings.plan.walkers);
        tally.count(report.verdict);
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

// What a --in-place run keeps from one file to the next.
class InPlaceRun {
public:
    InPlaceRun(Console& console, std::string_view backup_suffix, const ThreadPlan& plan) noexcept
        : console_(console), backup_suffix_(backup_suffix), plan_(plan) {}

    // One file: looked at, and rewritten only when it has COLROW records to
    // repair and nothing the repair cannot mend. Its report says how it
    // ended.
    void repair(std::string_view path, FileReport& report);

private:
    Console& console_;
    std::string_view backup_suffix_;
    ThreadPlan plan_;
    // Built once for all the files: the block the look at each file is
    // walked in, and a ring with its writer thread.
    LookSink look_;
    std::optional<OutputChain> chain_;
    // The originals kept under a backup name in this run: never taken as
    // files to repair when they are named later in the list.
    std::vector<std::pair<dev_t, ino_t>> backups_;
};

void InPlaceRun::repair(std::string_view path, FileReport& report) {
    if (path == standard_stream_name) return in_trouble(report, refusal(messages::not_in_place, report.name));
    Outcome<InputFile> opened = open_input(path, console_.streams(), /*regular_only=*/true);
    if (!opened) return in_trouble(report, opened.failure());
    const InputFile& input = *opened;
    report.name = input.name;
    const auto trouble = [&](std::string what) { in_trouble(report, refusal(std::move(what), input.name)); };
    const std::pair identity{input.status.st_dev, input.status.st_ino};
    if (std::find(backups_.begin(), backups_.end(), identity) != backups_.end())
        return trouble(messages::backup_of_this_run);
    // A look first, so that a sound file is never rewritten (same inode,
    // same time) and a file in trouble is left as it is. A file that fits
    // in a block keeps the look's output, splits and all, to be written as
    // it stands: a run over many small files reads and walks each once.
    const bool small = static_cast<std::uint64_t>(input.status.st_size) + block_headroom <= ring_block_size;
    look_.keep_up_to(small ? 2 * default_block_size : 0);
    const RunResult look = examine(input, look_, report);
    if (report.verdict != Verdict::to_repair) return;
    const bool compressed = report.compressed.value_or(false);

    Outcome<OutputFile> replacement = OutputFile::replacing(path, input, backup_suffix_);
    if (!replacement) return in_trouble(report, replacement.failure());
    OutputFile& output = *replacement;
    if (!chain_) chain_.emplace(plan_);
    RunResult result;
    if (const std::optional<std::span<const std::byte>> kept = look_.kept(); small && kept) {
        // A change to the file since the look shows when it is put in place.
        result = look;
        const bool fits_in_a_block = !compressed && kept->size() + block_headroom <= ring_block_size;
        if (const int error = write_through(chain_->start(output, compressed, fits_in_a_block), *kept)) {
            result.end = RunEnd::write_error;
            result.error = error;
        }
    } else {
        if (::lseek(input.fd, 0, SEEK_SET) != 0) return in_trouble(report, system_failure(errno, input.name));
        const bool fits_in_a_block = !compressed && look.bytes_read + block_headroom <= ring_block_size;
        BlockSink& sink = chain_->start(output, compressed, fits_in_a_block);
        SourceChain source(input);
        // The look has the repairs; this walk must find as many, or the
        // file changed.
        struct : RepairListener {
            void repaired(const Repair&) override {}
        } ignored;
        result = source.walk_into(sink, ignored);
    }
    if (result.end == RunEnd::write_error) {
        output.discard();
        return in_trouble(report, FaultKind::write_error, system_failure(result.error, output.name()));
    }
    FileReport rewalked;
    if (add_library_faults(rewalked, result) || result.colrow_count != look.colrow_count) {
        output.discard();
        return trouble(messages::changed_while_read);
    }
    if (const Outcome<void> placed = output.put_in_place(); !placed) return in_trouble(report, placed.failure());
    if (!backup_suffix_.empty()) backups_.push_back(identity);
    report.verdict = Verdict::repaired;
}

} // namespace

int repair_in_place(Console& console, std::span<const std::string_view> paths, std::string_view backup_suffix,
                    const RunSettings& settings) {
    const std::unique_ptr<ReportWriter> writer =
        report_writer(settings, console, RunKind::in_place, paths.size() > 1);
    Tally tally;
    InPlaceRun run(console, backup_suffix, settings.plan);
    for (const std::string_view path : paths) {
        FileReport report = report_for(path);
        run.repair(path, report);
        // The repairs the look found are told only when they are in place.
        if (report.verdict != Verdict::repaired) report.nothing_in_place();
        tally.count(report.verdict);
        writer->file(report);
    }
    const int status = exit_status::of(RunKind::in_place, tally);
    writer->end(tally, status);
    return status;
}

} // namespace strmfix
