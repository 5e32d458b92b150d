// The text side of a run: standard output and standard error and everything
// written on them (the notices, the messages, the progress line) in the
// order a user must see it, and what becomes of it when a signal stops the
// run. Nothing else in the program writes to either stream.
#pragma once

#include "cli/progress.hpp"
#include "cli/text_output.hpp"
#include "files/message_text.hpp"
#include "files/standard_streams.hpp"
#include "reports/report_output.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace strmfix {

class Console final : public ReportOutput {
public:
    // Writes on descriptors 1 and 2 as the start-up step left them.
    explicit Console(const StandardStreams& streams);
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    ~Console();

    // The standard streams as the program found them.
    const StandardStreams& streams() const noexcept { return streams_; }

    // Text on standard output: the usage, help and version.
    void print(std::string_view text) override { standard_output_.write(text); }

    // The stream itself goes to standard output, so the notices go to
    // standard error.
    void notices_to_standard_error();
    bool notices_on_standard_error() const noexcept { return notices_ == &standard_error_; }
    void notice(std::string_view line) override;

    // One line on standard error: "strmfix: FILE: what" or "... (at byte N)".
    // FILE is a label as quote_name gives it, or "standard input".
    void message(std::string_view file, std::string_view what, std::optional<MessageOffset> at = {}) override;

    // One line on standard error about the run as a whole: "strmfix: what".
    // Writes nothing that needs memory, so that it can tell that memory ran out.
    void failure(std::string_view what) noexcept;

    // A command line that cannot be taken: "strmfix: what", then the usage.
    void usage_error(std::string_view what, std::string_view usage);

    // Shows the progress line when standard error is a terminal.
    ProgressLine* start_progress(std::uint64_t total);
    // Redraws the line when due; notices sharing its terminal are flushed
    // first, on a clean line.
    void tick();

    // Erases the line and flushes everything; returns the first error of the
    // stream that carried the notices, or 0. Until then, a stop signal
    // erases the line and writes the notices buffered so far.
    int finish();

private:
    void flush_notices();
    void erase_progress();

    StandardStreams streams_;
    TextOutput standard_output_;
    TextOutput standard_error_;
    TextOutput* notices_ = &standard_output_;
    // The notices land on the terminal that shows the progress line.
    bool notices_share_line_ = false;
    std::optional<ProgressLine> progress_;
};

} // namespace strmfix
