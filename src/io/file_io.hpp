// Byte I/O over file descriptors: reads and writes that retry short
// transfers and EINTR. Blocks are written by GatherWriter (gather_writer.hpp).
#pragma once

#include "io/byte_io.hpp"

#include <cstddef>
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

} // namespace strmfix
