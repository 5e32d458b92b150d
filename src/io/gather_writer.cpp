#include "io/gather_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <sys/uio.h>
#include <unistd.h>

namespace strmfix {

namespace {

// Pieces per writev: the system's limit, a small stack array's worth.
#ifdef IOV_MAX
constexpr std::size_t max_gathered = IOV_MAX < 1024 ? IOV_MAX : 1024;
#else
constexpr std::size_t max_gathered = 16;
#endif

} // namespace

GatherWriter::~GatherWriter() {
    if (fd_ >= 0 && !borrowed_) ::close(fd_);
}

int GatherWriter::write(std::span<const std::byte> bytes) {
    const Piece piece = bytes;
    return write_pieces({&piece, 1});
}

int GatherWriter::write_pieces(std::span<const Piece> pieces) {
    iovec vector[max_gathered];
    std::size_t next = 0;    // first piece not wholly written
    std::size_t written = 0; // bytes of it already written
    for (;;) {
        std::size_t count = 0;
        for (std::size_t i = next; i < pieces.size() && count < max_gathered; ++i) {
            const std::size_t skip = i == next ? written : 0;
            if (pieces[i].size() == skip) continue;
            // writev takes a non-const base, but only reads from it.
            vector[count++] = {const_cast<std::byte*>(pieces[i].data() + skip), pieces[i].size() - skip};
        }
        if (count == 0) return 0;
        const ssize_t done = ::writev(fd_, vector, static_cast<int>(count));
        if (done < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Move past what went out: whole pieces, then part of one.
        auto left = static_cast<std::size_t>(done);
        while (next < pieces.size() && left >= pieces[next].size() - written) {
            left -= pieces[next].size() - written;
            written = 0;
            ++next;
        }
        written += left;
    }
}

int GatherWriter::close() {
    const int fd = fd_;
    fd_ = -1;
    if (borrowed_) return 0;
    // close() reports the errors of file systems that write late (NFS, quotas).
    return ::close(fd) == 0 ? 0 : errno;
}

} // namespace strmfix
