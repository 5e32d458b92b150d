/*
 * Gives each of descriptors 0, 1 and 2 found closed at start a placeholder (a memfd, else
 * /dev/null) and records it as closed.
 */
#include "files/standard_streams.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace strmfix {

StandardStreams StandardStreams::secure() noexcept {
    StandardStreams streams;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Not /dev/null, which other names reach too.
        int placeholder = ::memfd_create("strmfix-closed-stream", 0);
        if (placeholder < 0) placeholder = ::open("/dev/null", O_RDWR);
        // Lower descriptors are open by now, so the open usually lands on fd itself and needs no
        // dup2.
        if (placeholder != fd && placeholder >= 0) {
            ::dup2(placeholder, fd);
            ::close(placeholder);
        }
        streams.closed_[fd] = true;
    }
    return streams;
}

} // namespace strmfix
