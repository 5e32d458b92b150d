// The text side of a run: standard output and standard error and everything
// written on them (the notices, the messages, the progress line) in the
// order a user must see it, and what becomes of it when a signal stops the
// run. Nothing else in the program writes to either stream.
#pragma once

#include "cli/progress.hpp"
#include "cli/standard_streams.hpp"
#include "cli/text_output.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace strmfix {

// A file name as GNU tools show it in messages: as it is when it holds only
// characters that need no quoting, otherwise in shell quotes, with control
// characters and invalid UTF-8 written as $'\ooo' escapes so that a name
// can neither break the line nor reach the terminal as a command.
std::string quote_name(std::string_view name);

// Where a message points: a byte of the file as it stands, or of the data
// inside a compressed file.
struct MessageOffset {
    std::uint64_t offset;
    bool compressed = false;
};

// A count as decimal digits.
std::string decimal(std::uint64_t value);

// The text of a message after the file's name: "what", or "what (at byte N)"
// ("at compressed byte N" for an offset in a gzip file).
std::string located(std::string_view what, std::optional<MessageOffset> at);

class Console {
public:
    // Writes on descriptors 1 and 2 as the start-up step left them.
    explicit Console(const StandardStreams& streams);
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    ~Console();

    // The standard streams as the program found them.
    const StandardStreams& streams() const noexcept { return streams_; }

    // Text on standard output: the usage, help and version.
    void print(std::string_view text) { standard_output_.write(text); }

    // The stream itself goes to standard output, so the notices go to
    // standard error.
    void notices_to_standard_error();
    bool notices_on_standard_error() const noexcept { return notices_ == &standard_error_; }
    void notice(std::string_view line);

    // One line on standard error: "strmfix: FILE: what" or "... (at byte N)".
    // FILE is a label as quote_name gives it, or "standard input".
    void message(std::string_view file, std::string_view what, std::optional<MessageOffset> at = {});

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
