#include "cli/info_run.hpp"

#include "reports/exit_status.hpp"
#include "reports/file_report.hpp"
#include "files/input_file.hpp"
#include "reports/json_report.hpp"
#include "cli/pipeline.hpp"
#include "cli/progress.hpp"
#include "files/stop_signals.hpp"
#include "cli/check_walk.hpp"
#include "io/threaded_sink.hpp"
#include "reports/text_report.hpp"
#include "reports/verdict.hpp"

#include <cstdio>
#include <memory>
#include <string>

namespace strmfix {

namespace {

// Where the walk's output goes for --info: its records read, nothing
// written. Behind the ring of blocks, on the writer thread, so that the
// records are read a second time while the walk goes on.
class FactsWriter final : public ByteWriter {
public:
    int write(std::span<const std::byte> bytes) override {
        facts.feed(bytes);
        return 0;
    }
    int close() override { return 0; }

    StreamFacts facts;
};

// A number as %g prints it: 1e-06, 0.001.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string date_text(const StreamDate& date) {
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", unsigned{date[0]}, unsigned{date[1]},
                  unsigned{date[2]}, unsigned{date[3]}, unsigned{date[4]}, unsigned{date[5]});
    return text;
}

// user_unit in metres: metres per database unit over user units per
// database unit; none when UNITS holds no usable first value.
std::optional<double> user_unit(const LibraryUnits& units) {
    if (units.user_units_per_database_unit == 0) return std::nullopt;
    return units.metres_per_database_unit / units.user_units_per_database_unit;
}

// Top structures named in the text, and layer pairs listed: the first
// ones, then "...", so that a file's block stays a few lines.
constexpr std::size_t named_in_text = 10;
constexpr std::size_t pairs_in_text = 100;

// The text report of --info: a block per file on standard output, its
// problems on standard error as --check tells them, and --check's summary
// after more than one file.
class InfoText final : public ReportWriter {
public:
    InfoText(Console& console, bool many) noexcept
        : console_(console), messages_(console, RunKind::check, many, TextReport::messages_only),
          summary_(console, RunKind::check, many) {}
    void file(const FileReport& report) override;
    void end(const Tally& tally, int status) override { summary_.end(tally, status); }

private:
    Console& console_;
    TextReport messages_;
    TextReport summary_;
};

void InfoText::file(const FileReport& report) {
    std::string text = report.name + ":\n";
    const auto line = [&](const char* label, const std::string& value) {
        text += "  ";
        text += label;
        text += ": " + value + "\n";
    };
    switch (report.verdict) {
    case Verdict::sound:
    case Verdict::repaired: line("verdict", "sound"); break;
    case Verdict::to_repair: line("verdict", needs_repair_text(report)); break;
    case Verdict::in_trouble: {
        const Fault& trouble = *report.trouble();
        line("verdict", "in trouble: " + located(trouble.failure.what(), trouble.failure.at));
        break;
    }
    }
    if (const StreamFacts* facts = report.facts.get()) {
        line("library", facts->library() ? quote_name(*facts->library()) : "none");
        if (const auto& units = facts->units()) {
            const std::optional<double> user = user_unit(*units);
            line("units", "user unit " + (user ? number(*user) + " m" : std::string("none")) + ", database unit " +
                              number(units->metres_per_database_unit) + " m");
        } else {
            line("units", "none");
        }
        if (const auto& dates = facts->dates())
            line("dates", "modified " + date_text((*dates)[0]) + ", accessed " + date_text((*dates)[1]));
        else
            line("dates", "none");
        std::string tops = decimal(report.rules.top_structures_total());
        const std::vector<std::string>& names = report.rules.top_structures();
        for (std::size_t k = 0; k < names.size() && k < named_in_text; ++k)
            tops += (k == 0 ? " (" : " ") + quote_name(names[k]);
        if (!names.empty()) tops += report.rules.top_structures_total() > named_in_text ? " ...)" : ")";
        line("structures", decimal(report.rules.structures()) + ", top structures " + tops);
        const auto pairs = facts->layers().sorted();
        std::string layers = decimal(pairs.size()) + (facts->layers().truncated() ? " or more" : "");
        for (std::size_t k = 0; k < pairs.size() && k < pairs_in_text; ++k)
            layers += (k == 0 ? " (" : " ") + decimal(pairs[k].first) + "/" + decimal(pairs[k].second);
        if (!pairs.empty()) layers += pairs.size() > pairs_in_text ? " ...)" : ")";
        line("layers", layers);
        std::string elements;
        for (std::size_t k = 0; k < element_kind_count; ++k)
            elements += std::string(k == 0 ? "" : ", ") + element_kind_name(static_cast<ElementKind>(k)) + " " +
                        decimal(facts->elements(static_cast<ElementKind>(k)));
        line("elements", elements);
        line("array instances", decimal(facts->array_instances()));
        if (const auto largest = facts->largest_record())
            line("largest record", decimal(largest->first) + " bytes at byte " + decimal(largest->second));
    }
    console_.print(text);
    messages_.file(report);
}

} // namespace

int info_files(Console& console, std::span<const std::string_view> paths, const RunSettings& settings,
               const ThreadPlan& plan) {
    const bool many = paths.size() > 1;
    std::unique_ptr<ReportWriter> writer;
    if (settings.report == ReportFormat::json) writer = std::make_unique<JsonReport>(console, RunKind::check, many);
    else writer = std::make_unique<InfoText>(console, many);
    Tally tally;
    // The ring and its thread, built once for all the files; the thread
    // gets none of the stop signals (see OutputChain).
    std::optional<ThreadedSink> ring;
    {
        const StopSignalsHeld held;
        ring.emplace(ring_block_size, default_ring_blocks,
                     plan.writer_thread ? Threading::writer_thread : Threading::one_thread);
    }
    for (const std::string_view path : paths) {
        FileReport report = report_for(path, settings);
        Outcome<InputFile> input = open_input(path, console.streams());
        if (!input) {
            report.add_fault(input.failure());
            report.verdict = Verdict::in_trouble;
        } else {
            // As --check looks, but into a sink that reads the records as
            // they are written: the facts are those of the repaired stream.
            report.name = input->name;
            report.max_split = settings.split.max_arrays;
            start_walk(report, settings.split);
            // A raw regular file in stretches side by side, as --check
            // walks it, each stretch's output read on its own thread; any
            // other input as one stream, its output read on the ring's
            // writer thread.
            FactsWriter facts;
            RunResult result;
            if (const std::optional<RunResult> looked =
                    check_in_stretches(*input, plan.stretch_threads, report, settings.split, &facts.facts)) {
                result = *looked;
                take_walk_result(report, result, settings.split, false);
            } else {
                ring->restart(facts, Threading::writer_thread);
                SourceChain source(*input, &console);
                RepairRecorder recorder(report,
                                        source.progress() != nullptr ? source.progress()->repairs() : nullptr);
                result = source.walk_into(*ring, recorder, settings.split);
                take_walk_result(report, result, settings.split, source.compressed());
            }
            add_library_faults(report, result);
            add_rule_faults(report, result, settings.split);
            add_counts_lost_fault(report, RunKind::check);
            add_over_limit_fault(report, RunKind::check);
            report.verdict = report.trouble() != nullptr ? Verdict::in_trouble
                             : report.rewrites()         ? Verdict::to_repair
                                                         : Verdict::sound;
            if (settings.strict && report.verdict == Verdict::sound && report.rule_warnings() > 0)
                report.verdict = Verdict::to_repair;
            report.facts = std::make_shared<const StreamFacts>(std::move(facts.facts));
        }
        tally.count(report, false);
        writer->file(report);
    }
    const int status = exit_status::of(RunKind::check, tally);
    writer->end(tally, status);
    return status;
}

} // namespace strmfix
