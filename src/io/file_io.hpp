// Byte I/O over file descriptors: block reads and writes that retry short
// transfers and EINTR, and buffered text output. Blocks are written by
// GatherWriter (gather_writer.hpp).
#pragma once

#include "io/byte_io.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace strmfix {

// Writes all of [data, data + size); returns errno, or 0 once all is out.
int write_all(int fd, const std::byte* data, std::size_t size) noexcept;

class FdSource final : public ByteSource {
public:
    explicit FdSource(int fd) noexcept : fd_(fd) {}
    IoResult read(std::span<std::byte> into) override;

private:
    int fd_;
};

// Buffered text on a descriptor. The first write error sticks: later text is
// dropped, so a closed reader never stops the run that produces the text.
class TextOutput {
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
    void flush_at_signal() const noexcept;

private:
    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::size_t size_ = 0;
    int error_ = 0;
    bool closed_ = false;
};

} // namespace strmfix
