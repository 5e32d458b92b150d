#include "files/input_file.hpp"

#include "files/file_facts.hpp"
#include "files/file_messages.hpp"
#include "files/standard_streams.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace strmfix {

namespace {

// Whether `path` names the FIFO that standard input already reads from, as
// /dev/stdin does under `strmfix /dev/stdin OUT < fifo`.
bool names_standard_input_fifo(const char* path) {
    struct stat named = {}, standard_input = {};
    return ::stat(path, &named) == 0 && S_ISFIFO(named.st_mode) && ::fstat(STDIN_FILENO, &standard_input) == 0 &&
           same_file(named, standard_input);
}

} // namespace

InputFile::InputFile(InputFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)), name(std::move(other.name)), status(other.status),
      named_directly(other.named_directly) {}

InputFile::~InputFile() {
    if (fd > STDERR_FILENO) ::close(fd);
}

Outcome<InputFile> open_input(std::string_view path, const StandardStreams& streams, bool regular_only) {
    InputFile input;
    const bool is_standard = path == standard_stream_name;
    input.name = is_standard ? "standard input" : quote_name(path);
    const auto failed = [&](int error) { return system_failure(error, input.name); };
    if (is_standard) {
        if (streams.closed_at_start(STDIN_FILENO)) return failed(EBADF);
        input.fd = STDIN_FILENO;
    } else {
        const std::string name(path);
        // Opening a FIFO again waits for a writer; the one that filled it may have
        // finished and gone, so it is read through standard input's descriptor.
        if (regular_only) {
            // A name that is no symbolic link has the status of what it
            // opens: the file policy need not look at the name again.
            constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
            input.fd = ::open(name.c_str(), flags | O_NOFOLLOW);
            input.named_directly = input.fd >= 0;
            if (input.fd < 0 && errno == ELOOP) input.fd = ::open(name.c_str(), flags);
        } else {
            input.fd = names_standard_input_fifo(name.c_str())
                           ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                           : ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        }
        if (input.fd < 0) {
            const int error = errno;
            // A socket cannot be opened (ENXIO): it is no file to repair either.
            struct stat named = {};
            if (regular_only && ::stat(name.c_str(), &named) == 0 && !S_ISREG(named.st_mode))
                return refusal(FailureKind::not_regular_file, messages::not_regular_file, input.name);
            return failed(error);
        }
    }
    bool mount_point = false;
    if (!status_of(input.fd, input.status, mount_point)) return failed(errno);
    if (names_closed_stream(input.status, streams, STDIN_FILENO)) return failed(EBADF);
    if (regular_only) {
        // Decided before a byte is read: a folder, FIFO or device has no end
        // to wait for or no file to put a repaired copy in place of; a file
        // with other hard links or mounted on its name cannot be replaced
        // whole.
        if (!S_ISREG(input.status.st_mode))
            return refusal(FailureKind::not_regular_file, messages::not_regular_file, input.name);
        if (input.status.st_nlink > 1) return refusal(FailureKind::hard_links, messages::other_hard_links, input.name);
        if (mount_point) return refusal(FailureKind::mount_point, messages::mount_point, input.name);
        if (::fcntl(input.fd, F_SETFL, 0) != 0) return failed(errno);
    }
    if (S_ISDIR(input.status.st_mode)) return failed(EISDIR);
    // A stream typed at a prompt is never what was meant, as gzip -d knows.
    // Only a character device can be a terminal.
    if (S_ISCHR(input.status.st_mode) && ::isatty(input.fd) == 1)
        return refusal(FailureKind::terminal, messages::terminal_input, input.name);
    return input;
}

} // namespace strmfix
