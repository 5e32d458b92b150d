// The report of a run as people read it, the default: the notices
// "colrow N " and the lines on repairs and faults of a copy, and the line
// each file gets from --check and --in-place with the run's summary.
#pragma once

#include "reports/file_report.hpp"
#include "reports/report_output.hpp"

#include <optional>
#include <string>
#include <vector>

namespace strmfix {

// One line about a file's problems: the file as messages name it (IN or
// OUT), "what", at an offset or none.
struct ProblemLine {
    std::string file;
    std::string what;
    std::optional<MessageOffset> at;
};

// The lines that tell a file's problems in every format: each fault, each
// COLROW record not split (in a copy also each array split) up to five of
// each kind and then a total. `shown` is a fault that the file's own line
// already gives (--check's trouble), or null. Standard error carries these
// lines, the JUnit testcase's text the same, and the JSON report lists the
// same problems as data.
std::vector<ProblemLine> problem_lines(const FileReport& report, RunKind run, const Fault* shown);

class TextReport final : public ReportWriter {
public:
    // What is told: everything, or the messages on standard error alone
    // (beside a report on standard output in another format).
    enum Scope : bool { everything = false, messages_only = true };

    // `many`: more than one file was named, so the run ends with a summary.
    TextReport(ReportOutput& console, RunKind run, bool many, Scope scope = everything) noexcept
        : console_(console), run_(run), many_(many), messages_only_(scope) {}

    void file(const FileReport& report) override;
    void end(const Tally& tally, int status) override;

private:
    void copy(const FileReport& report);
    void check(const FileReport& report);
    void check_line(const FileReport& report);
    void problems(const FileReport& report, const Fault* shown);
    void in_place(const FileReport& report);

    ReportOutput& console_;
    RunKind run_;
    bool many_;
    bool messages_only_;
};

} // namespace strmfix
