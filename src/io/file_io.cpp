/*
 * Thin descriptor I/O: write_all loops until every byte is out, and the two readers retry a call
 * interrupted by a signal, passing back the count the system gives (0 at end of input) or its
 * errno.
 */
#include "io/file_io.hpp"

#include <cerrno>

#include <unistd.h>

namespace strmfix {

int write_all(int fd, const std::byte* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A short write moves past what went out, so the next call sends only the rest.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

IoResult FdSource::read(std::span<std::byte> into) {
    for (;;) {
        const ssize_t got = ::read(fd_, into.data(), into.size());
        if (got >= 0) return {static_cast<std::size_t>(got), 0};
        if (errno != EINTR) return {0, errno};
    }
}

IoResult FdPositionalSource::read_at(std::span<std::byte> into, std::uint64_t offset) {
    for (;;) {
        const ssize_t got = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(base_ + offset));
        if (got >= 0) return {static_cast<std::size_t>(got), 0};
        if (errno != EINTR) return {0, errno};
    }
}

} // namespace strmfix
