#include "cli/file_policy.hpp"

#include "cli/console.hpp"
#include "io/messages.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <unistd.h>

namespace strmfix {

namespace {

// The temporary's name, for a signal handler that must remove it.
char signal_temporary[PATH_MAX + 1];
std::atomic<bool> signal_temporary_set{false};

void remember_temporary(const std::string& name) noexcept {
    if (name.size() >= sizeof signal_temporary) return;
    std::memcpy(signal_temporary, name.c_str(), name.size() + 1);
    signal_temporary_set.store(true);
}

void forget_temporary() noexcept { signal_temporary_set.store(false); }

FileFailure failure(int error) { return {std::strerror(error)}; }

bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Two names of one character device (/dev/null twice) are not one file
// being rewritten; two of one regular file, disk or FIFO are.
bool same_storage(const struct stat& a, const struct stat& b) noexcept {
    return same_file(a, b) && !S_ISCHR(a.st_mode);
}

// Whether `status` is that of a standard stream that was closed when the
// program started (its placeholder), reached by a name such as /dev/stdin.
bool names_closed_stream(const struct stat& status, const Console& console, int fd) {
    struct stat standard = {};
    return console.closed_at_start(fd) && ::fstat(fd, &standard) == 0 && same_file(status, standard);
}

// Whether `path` names the FIFO that standard input already reads from, as
// /dev/stdin does under `strmfix /dev/stdin OUT < fifo`.
bool names_standard_input_fifo(const char* path) {
    struct stat named = {}, standard_input = {};
    return ::stat(path, &named) == 0 && S_ISFIFO(named.st_mode) && ::fstat(STDIN_FILENO, &standard_input) == 0 &&
           same_file(named, standard_input);
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A hidden name beside the target that nothing else uses yet.
std::string hidden_name(const std::string& folder, const std::string& target) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::minstd_rand random(static_cast<unsigned>(::getpid()) ^ std::random_device{}());
    std::string name = folder + "/." + base_of(target) + ".";
    for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
    return name;
}

// Follows the symbolic link `target` to the file it names: `status` becomes
// that file's, and a regular file's own path replaces `target`, so that its
// temporary goes beside it (other files, /dev/stdout on a pipe among them,
// are written directly and need no folder). Returns errno, ENOENT for a
// dangling link, or 0.
int follow_link(std::string& target, struct stat& status) {
    if (::stat(target.c_str(), &status) != 0) return errno;
    if (!S_ISREG(status.st_mode)) return 0;
    char* resolved = ::realpath(target.c_str(), nullptr);
    if (resolved == nullptr) return errno;
    target = resolved;
    std::free(resolved);
    return 0;
}

mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

} // namespace

InputFile::~InputFile() {
    if (fd > STDERR_FILENO) ::close(fd);
}

FileFailure open_input(std::string_view path, const Console& console, InputFile& input) {
    input.is_standard = path == standard_stream_name;
    input.name = input.is_standard ? "standard input" : quote_name(path);
    if (input.is_standard) {
        if (console.closed_at_start(STDIN_FILENO)) return failure(EBADF);
        input.fd = STDIN_FILENO;
    } else {
        const std::string name(path);
        // Opening a FIFO again waits for a writer; the one that filled it may have
        // finished and gone, so it is read through standard input's descriptor.
        input.fd = names_standard_input_fifo(name.c_str()) ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                                           : ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (input.fd < 0) return failure(errno);
    }
    if (::fstat(input.fd, &input.status) != 0) return failure(errno);
    if (names_closed_stream(input.status, console, STDIN_FILENO)) return failure(EBADF);
    if (S_ISDIR(input.status.st_mode)) return failure(EISDIR);
    // A stream typed at a prompt is never what was meant, as gzip -d knows.
    if (::isatty(input.fd) == 1) return {messages::terminal_input};
    return {};
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() noexcept {
    if (kind_ == Kind::none) return;
    if (kind_ == Kind::temporary) {
        const StopSignalsHeld held;
        if (!unnamed_) ::unlink(hidden_.c_str());
        forget_temporary();
    }
    if (fd_ > STDERR_FILENO) ::close(fd_);
    fd_ = -1;
    kind_ = Kind::none;
}

int OutputFile::put_in_place(std::string_view backup_suffix) {
    if (kind_ == Kind::none) return 0;
    if (kind_ == Kind::direct) {
        kind_ = Kind::none;
        // close() reports the errors of file systems that write late (NFS, quotas).
        const int result = ::close(fd_) == 0 ? 0 : errno;
        fd_ = -1;
        return result;
    }
    const StopSignalsHeld held;
    if (unnamed_) {
        // A name of its own first: linkat cannot replace an existing file.
        const std::string proc_path = "/proc/self/fd/" + std::to_string(fd_);
        for (int attempt = 0;; ++attempt) {
            hidden_ = hidden_name(folder_, target_);
            if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, hidden_.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
            if (errno != EEXIST || attempt == 100) {
                const int error = errno;
                discard();
                return error;
            }
        }
        unnamed_ = false;
        remember_temporary(hidden_);
    }
    const int close_error = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    int error = close_error;
    if (error == 0 && !backup_suffix.empty()) {
        // The original keeps its inode under the backup name.
        const std::string backup = target_ + std::string(backup_suffix);
        if (::unlink(backup.c_str()) != 0 && errno != ENOENT) error = errno;
        else if (::link(target_.c_str(), backup.c_str()) != 0) error = errno;
    }
    if (error == 0 && ::rename(hidden_.c_str(), target_.c_str()) != 0) error = errno;
    if (error != 0) ::unlink(hidden_.c_str());
    forget_temporary();
    kind_ = Kind::none;
    return error;
}

namespace {

// Creates the file that will replace `target`, in its folder: unnamed
// (O_TMPFILE) where the file system allows it, else under a hidden name.
int create_temporary(const std::string& folder, const std::string& target, std::string& hidden, bool& unnamed,
                     int& fd) {
    fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        unnamed = true;
        return 0;
    }
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EROFS) return errno;
    const StopSignalsHeld held;
    for (int attempt = 0; attempt < 100; ++attempt) {
        hidden = hidden_name(folder, target);
        fd = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) {
            unnamed = false;
            remember_temporary(hidden);
            return 0;
        }
        if (errno != EEXIST) break;
    }
    return errno;
}

} // namespace

// Creates the file that will take `target`'s place when the run ends. A new
// file gets the input's permission bits less the umask, as cp gives them;
// one that replaces `existing` gets its mode, owner and group.
int create_replacement(OutputFile& output, const std::string& target, const struct stat* existing,
                       const InputFile& input) {
    std::string folder = folder_of(target);
    bool unnamed = false;
    int fd = -1;
    if (const int error = create_temporary(folder, target, output.hidden_, unnamed, fd)) return error;
    output.fd_ = fd;
    output.kind_ = OutputFile::Kind::temporary;
    output.unnamed_ = unnamed;
    output.folder_ = std::move(folder);
    output.target_ = target;
    mode_t mode = (S_ISREG(input.status.st_mode) ? input.status.st_mode & 0777 : 0666) & ~current_umask();
    if (existing != nullptr) {
        mode = existing->st_mode & 07777;
        if ((existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) &&
            ::fchown(fd, existing->st_uid, existing->st_gid) != 0) {
            const int error = errno;
            output.discard();
            return error;
        }
    }
    if (::fchmod(fd, mode) != 0) {
        const int error = errno;
        output.discard();
        return error;
    }
    return 0;
}

FileFailure open_output(std::string_view path, const InputFile& input, const Console& console, OutputFile& output) {
    const auto standard_output = [&]() -> FileFailure {
        if (console.closed_at_start(STDOUT_FILENO)) return failure(EBADF);
        struct stat status = {};
        if (::fstat(STDOUT_FILENO, &status) != 0) return failure(errno);
        if (same_storage(status, input.status)) return {std::string(messages::same_file_as) + " " + input.name};
        if (::isatty(STDOUT_FILENO) == 1) return {messages::terminal_output};
        output.fd_ = STDOUT_FILENO;
        output.kind_ = OutputFile::Kind::direct;
        output.standard_output_ = true;
        return {};
    };
    if (path == standard_stream_name) {
        output.name_ = "standard output";
        return standard_output();
    }
    output.name_ = quote_name(path);
    std::string target(path);

    struct stat status = {};
    bool exists = ::lstat(target.c_str(), &status) == 0;
    if (!exists && errno != ENOENT) return failure(errno);
    if (exists && S_ISLNK(status.st_mode)) {
        // Written through to the file the link names, and the link kept, as cp does.
        if (const int error = follow_link(target, status)) {
            if (error == ENOENT) return {messages::dangling_link};
            return failure(error);
        }
    }

    if (exists) {
        if (same_storage(status, input.status)) return {std::string(messages::same_file_as) + " " + input.name};
        struct stat standard = {};
        if (::fstat(STDOUT_FILENO, &standard) == 0 && same_file(status, standard)) {
            // /dev/stdout, /proc/self/fd/1, or the file the shell opened for `>`.
            return standard_output();
        }
    }
    const bool replace = !exists || (S_ISREG(status.st_mode) && status.st_nlink == 1);
    if (exists && S_ISREG(status.st_mode) && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return failure(errno);

    if (replace) {
        const int error = create_replacement(output, target, exists ? &status : nullptr, input);
        if (error == 0) return {};
        // A folder where no file may be created, or an owner that a new file
        // could not keep: the existing file is written in place.
        if (!exists || (error != EACCES && error != EPERM && error != EROFS)) return failure(error);
    }

    // Written in place: another hard link, a folder closed to new files, a
    // device or FIFO.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return failure(errno);
    output.fd_ = fd;
    output.kind_ = OutputFile::Kind::direct;
    struct stat opened = {};
    if (::fstat(fd, &opened) != 0) return failure(errno);
    if (same_storage(opened, input.status)) return {std::string(messages::same_file_as) + " " + input.name};
    if (::isatty(fd) == 1) return {messages::terminal_output};
    if (S_ISREG(opened.st_mode) && ::ftruncate(fd, 0) != 0) return failure(errno);
    return {};
}

StopSignalsHeld::StopSignalsHeld() noexcept {
    sigset_t stop;
    sigemptyset(&stop);
    for (const int sig : stop_signals) sigaddset(&stop, sig);
    ::pthread_sigmask(SIG_BLOCK, &stop, &previous_);
}

StopSignalsHeld::~StopSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

FileFailure open_replacement(std::string_view path, const InputFile& input, OutputFile& output) {
    output.name_ = quote_name(path);
    std::string target(path);
    struct stat status = {};
    if (::lstat(target.c_str(), &status) != 0) return failure(errno);
    if (S_ISLNK(status.st_mode)) {
        if (const int error = follow_link(target, status)) return failure(error);
    }
    if (!S_ISREG(status.st_mode)) return {messages::not_regular_file};
    if (!same_file(status, input.status)) return {messages::changed_while_read};
    // Replacing the file would split its links from it.
    if (status.st_nlink > 1) return {messages::other_hard_links};
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return failure(errno);
    if (const int error = create_replacement(output, target, &status, input)) return failure(error);
    return {};
}

void remove_temporary_at_signal() noexcept {
    if (signal_temporary_set.load()) ::unlink(signal_temporary);
}

} // namespace strmfix
