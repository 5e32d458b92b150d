// The report as JSON Lines, for flows and scripts: one object per file as
// the file ends, in the order given, then one summary object. The objects
// are described, field by field, by schema/report-v1.schema.json; standard error
// keeps its messages as in the text report.
#pragma once

#include "reports/file_report.hpp"
#include "reports/report_output.hpp"
#include "reports/text_report.hpp"

namespace strmfix {

// The version of the objects' layout, in every object: raised when a field
// changes its meaning or goes away, not when one is added.
inline constexpr int json_report_version = 1;

class JsonReport final : public ReportWriter {
public:
    JsonReport(ReportOutput& console, RunKind run, bool many) noexcept
        : console_(console), messages_(console, run, many, TextReport::messages_only) {}

    void file(const FileReport& report) override;
    void end(const Tally& tally, int status) override;

private:
    ReportOutput& console_;
    TextReport messages_;
};

} // namespace strmfix
