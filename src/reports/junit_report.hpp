// The report as one JUnit XML document, as CI pages show test results:
// one testsuite for the run, one testcase per file named by the file.
// Sound and repaired files pass; a file that needs repair has a failure, a
// file in trouble an error, each with the messages as its text. Standard
// error keeps its messages as in the text report. pugixml makes the XML,
// escaping and all.
#pragma once

#include "reports/file_report.hpp"
#include "reports/report_output.hpp"
#include "reports/text_report.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace strmfix {

class JunitReport final : public ReportWriter {
public:
    JunitReport(ReportOutput& console, RunKind run, bool many);
    ~JunitReport() override;

    void file(const FileReport& report) override;
    void end(const Tally& tally, int status) override;

private:
    void spool(const std::string& text);

    ReportOutput& console_;
    RunKind run_;
    TextReport messages_;
    // The testsuite's counts head the document, so the testcases wait until
    // the run ends: in an unnamed temporary file, so that a run over many
    // files holds one file's testcase at a time; in memory when no
    // temporary file can be made.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> spool_;
    std::uint64_t spooled_ = 0;
    std::string held_;
};

} // namespace strmfix
