// Byte I/O over file descriptors: reads and writes that retry short
// transfers and EINTR. Blocks are written by GatherWriter (gather_writer.hpp).
#pragma once

#include "io/byte_io.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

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

// A file read at offsets counted from `base`, leaving the descriptor's
// own position where it is.
class FdPositionalSource final : public PositionalSource {
public:
    FdPositionalSource(int fd, std::uint64_t base) noexcept : fd_(fd), base_(base) {}
    IoResult read_at(std::span<std::byte> into, std::uint64_t offset) override;

private:
    int fd_;
    std::uint64_t base_;
};

} // namespace strmfix
