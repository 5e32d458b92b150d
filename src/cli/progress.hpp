// The progress line: shown on a terminal once a run has lasted a while,
// redrawn a few times a second in place, erased at the end. It counts the
// bytes read from the file as it stands (compressed bytes for a gzip input).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace strmfix {

using ProgressClock = std::chrono::steady_clock;

// "1.5 MiB", "312 B": sizes as people read them.
std::string human_size(double bytes);

// The text of the line, e.g. "strmfix: 12.0 MiB of 48.0 MiB read (25%), 6.0 MiB/s, 3 repairs",
// cut to `width` characters. `total` is 0 when the input size is unknown.
std::string progress_text(std::uint64_t read, std::uint64_t total, bool compressed, double seconds,
                          std::uint64_t repairs, std::size_t width);

class ProgressLine {
public:
    static constexpr auto delay = std::chrono::seconds(2);
    static constexpr auto period = std::chrono::milliseconds(250);

    ProgressLine(int fd, std::uint64_t total) noexcept;

    void add_read(std::uint64_t count) noexcept { read_ += count; }
    // The count of repairs shown, moved by the walk's repair recorder.
    std::uint64_t* repairs() noexcept { return &repairs_; }
    // Whether the bytes counted are those of a compressed file.
    void set_compressed(bool compressed) noexcept { compressed_ = compressed; }

    bool due(ProgressClock::time_point now) const noexcept { return now >= next_draw_; }
    // Draws the line now, as wide as the terminal allows.
    void draw(ProgressClock::time_point now);
    // Clears the line, if drawn, so that other text starts on a clean line.
    void erase();
    bool drawn() const noexcept { return drawn_; }

private:
    int fd_;
    std::uint64_t total_;
    bool compressed_ = false;
    ProgressClock::time_point start_ = ProgressClock::now();
    ProgressClock::time_point next_draw_ = start_ + delay;
    std::uint64_t read_ = 0;
    std::uint64_t repairs_ = 0;
    bool drawn_ = false;
};

} // namespace strmfix
