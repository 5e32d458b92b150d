// Buffered text on a descriptor: what the console writes standard output
// and standard error through.
#pragma once

#include "files/stop_signals.hpp"

#include <cstddef>
#include <memory>
#include <string_view>

namespace strmfix {

// Buffered text on a descriptor. The first write error sticks: later text is
// dropped, so a closed reader never stops the run that produces the text.
class TextOutput final : public FlushedAtStop {
public:
    explicit TextOutput(int fd, std::size_t capacity = 64 * 1024);

    void write(std::string_view text);
    // Flushes what is buffered; returns the first write error, or 0.
    int flush();
    // Whether `size` more bytes fit without a flush.
    bool fits(std::size_t size) const noexcept { return size_ + size <= capacity_; }
    // The descriptor was closed when the program started: the first text
    // written fails with EBADF, and a run that writes none is not failed.
    void mark_closed() noexcept { closed_ = true; }
    // Writes what is buffered without touching the object's state: for a
    // signal handler that interrupted the thread that owns it.
    void flush_at_signal() const noexcept override;

private:
    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::size_t size_ = 0;
    int error_ = 0;
    bool closed_ = false;
};

} // namespace strmfix
