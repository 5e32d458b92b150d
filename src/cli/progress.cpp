#include "cli/progress.hpp"

#include "files/message_text.hpp"
#include "files/stop_signals.hpp"
#include "io/file_io.hpp"

#include <cstdio>
#include <iterator>

#include <sys/ioctl.h>

namespace strmfix {

namespace {

// Columns of the terminal on `fd`; 80 when it does not say.
std::size_t terminal_width(int fd) {
    winsize size = {};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

} // namespace

std::string human_size(double bytes) {
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < std::size(units)) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string progress_text(std::uint64_t read, std::uint64_t total, bool compressed, double seconds,
                          std::uint64_t repairs, std::size_t width) {
    std::string text = "strmfix: " + human_size(static_cast<double>(read));
    if (total > 0) text += " of " + human_size(static_cast<double>(total));
    text += compressed ? " compressed read" : " read";
    if (total > 0) text += " (" + decimal(read * 100 / total) + "%)";
    if (seconds > 0) text += ", " + human_size(static_cast<double>(read) / seconds) + "/s";
    text += ", " + decimal(repairs) + (repairs == 1 ? " repair" : " repairs");
    // The text is plain ASCII, so bytes are columns.
    if (text.size() > width) text.resize(width);
    return text;
}

ProgressLine::ProgressLine(int fd, std::uint64_t total) noexcept : fd_(fd), total_(total) {}

void ProgressLine::draw(ProgressClock::time_point now) {
    next_draw_ = now + period;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // One column short of the width: a line that fills the last column makes
    // some terminals wrap, and each redraw would then leave a line behind.
    const std::size_t width = terminal_width(fd_) - 1;
    std::string line = "\r";
    line.append(progress_text(read_, total_, compressed_, seconds, repairs_, width)).append("\x1b[K");
    // A terminal that fails to take the line must not stop the run.
    (void)write_all(fd_, reinterpret_cast<const std::byte*>(line.data()), line.size());
    drawn_ = true;
}

void ProgressLine::erase() {
    if (!drawn_) return;
    (void)write_all(fd_, reinterpret_cast<const std::byte*>(progress_erase), sizeof progress_erase - 1);
    drawn_ = false;
}

} // namespace strmfix
