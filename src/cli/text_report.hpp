// The report of a run as people read it, the default: the notices
// "colrow N " and the lines on repairs and faults of a copy, and the line
// each file gets from --check and --in-place with the run's summary.
#pragma once

#include "cli/console.hpp"
#include "cli/file_report.hpp"

namespace strmfix {

class TextReport final : public ReportWriter {
public:
    // What is told: everything, or the messages on standard error alone
    // (beside a report on standard output in another format).
    enum Scope : bool { everything = false, messages_only = true };

    // `many`: more than one file was named, so the run ends with a summary.
    TextReport(Console& console, RunKind run, bool many, Scope scope = everything) noexcept
        : console_(console), run_(run), many_(many), messages_only_(scope) {}

    void file(const FileReport& report) override;
    void end(const Tally& tally, int status) override;

private:
    void copy(const FileReport& report);
    void check(const FileReport& report);
    // --check: the arrays of well-formed COLROW records kept as they stand,
    // each with why, up to a few, then their total.
    void tell_kept_unsigned(const FileReport& report);
    void in_place(const FileReport& report);

    Console& console_;
    RunKind run_;
    bool many_;
    bool messages_only_;
};

} // namespace strmfix
