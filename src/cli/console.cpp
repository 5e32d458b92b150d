/*
 * Writes all of a run's text through two buffers, on descriptors 1 and 2, with the notices going
 * to one of them and a progress line going to standard error when it is a terminal. The
 * stop-signal handler is kept told which buffer holds notices to flush and whether a drawn line
 * must be erased on descriptor 2. Messages, failures and finish erase the line and flush notices
 * on standard error first, so that what the user sees keeps the order it arose in.
 */
#include "cli/console.hpp"

#include "files/stop_signals.hpp"
#include "io/file_io.hpp"

#include <algorithm>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace strmfix {

Console::Console(const StandardStreams& streams)
    : streams_(streams), standard_output_(STDOUT_FILENO), standard_error_(STDERR_FILENO) {
    if (streams_.closed_at_start(STDOUT_FILENO)) standard_output_.mark_closed();
    if (streams_.closed_at_start(STDERR_FILENO)) standard_error_.mark_closed();
    // Notices start on standard output, so that is the buffer the stop handler flushes until
    // notices_to_standard_error moves it.
    at_stop::flush_text(&standard_output_);
}

// Withdraws both registrations from the stop handler before the buffers they point at are
// destroyed.
Console::~Console() {
    at_stop::flush_text(nullptr);
    at_stop::erase_progress_on(-1);
}

void Console::notices_to_standard_error() {
    notices_ = &standard_error_;
    at_stop::flush_text(notices_);
}

void Console::erase_progress() {
    if (!progress_ || !progress_->drawn()) return;
    // The handler is told there is no line before it is erased, so a signal arriving meanwhile
    // does not erase it a second time.
    at_stop::erase_progress_on(-1);
    progress_->erase();
}

void Console::flush_notices() {
    // A progress line sharing the terminal is erased first, so the notices start on a clean line.
    if (notices_share_line_) erase_progress();
    notices_->flush();
}

void Console::notice(std::string_view line) {
    if (!notices_->fits(line.size())) flush_notices();
    notices_->write(line);
}

void Console::message(std::string_view file, std::string_view what, std::optional<MessageOffset> at) {
    erase_progress();
    // Notices on standard error come before the message, in the order they arose.
    if (notices_ == &standard_error_) standard_error_.flush();
    std::string line = "strmfix: ";
    line.append(file).append(": ").append(located(what, at)).append("\n");
    standard_error_.write(line);
    standard_error_.flush();
}

void Console::failure(std::string_view what) noexcept {
    erase_progress();
    if (notices_ == &standard_error_) standard_error_.flush();
    // The buffer lives on the stack, so nothing is allocated; the text is cut to fit, leaving room
    // for the newline: 512 − 9 − 1, at most 502 bytes of `what`.
    char line[512] = "strmfix: ";
    constexpr std::size_t prefix = sizeof "strmfix: " - 1;
    const std::size_t length = std::min(what.size(), sizeof line - prefix - 1);
    std::memcpy(line + prefix, what.data(), length);
    line[prefix + length] = '\n';
    standard_error_.write({line, prefix + length + 1});
    standard_error_.flush();
}

void Console::usage_error(std::string_view what, std::string_view usage) {
    std::string text = "strmfix: ";
    text.append(what).append("\n").append(usage);
    standard_error_.write(text);
    standard_error_.flush();
}

ProgressLine* Console::start_progress(std::uint64_t total) {
    // No line when standard error was closed at start or is not a terminal.
    if (streams_.closed_at_start(STDERR_FILENO) || ::isatty(STDERR_FILENO) != 1) return nullptr;
    if (notices_ == &standard_error_) {
        notices_share_line_ = true;
    } else if (::isatty(STDOUT_FILENO) == 1) {
        struct stat out = {}, err = {};
        // When standard output is also a terminal, a shared st_rdev means the same terminal
        // device, so the notices land on the progress line.
        notices_share_line_ = ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
                              out.st_rdev == err.st_rdev;
    }
    return &progress_.emplace(STDERR_FILENO, total);
}

void Console::tick() {
    if (!progress_) return;
    const auto now = ProgressClock::now();
    if (!progress_->due(now)) return;
    if (notices_share_line_) flush_notices();
    // Known to the handler before the line shows: erasing a line that a
    // signal cut short of being drawn is harmless, a drawn one left is not.
    at_stop::erase_progress_on(STDERR_FILENO);
    progress_->draw(now);
}

int Console::finish() {
    erase_progress();
    at_stop::flush_text(nullptr);
    // Only the notice stream's error is returned; the other flushes are made but their results are
    // not kept.
    const int notices_error = notices_->flush();
    standard_output_.flush();
    standard_error_.flush();
    return notices_error;
}

} // namespace strmfix
