#include "cli/file_policy.hpp"

#include "cli/console.hpp"
#include "cli/standard_streams.hpp"
#include "cli/stop_signals.hpp"
#include "io/messages.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace strmfix {

namespace {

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
bool names_closed_stream(const struct stat& status, const StandardStreams& streams, int fd) {
    struct stat standard = {};
    return streams.closed_at_start(fd) && ::fstat(fd, &standard) == 0 && same_file(status, standard);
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

// A hidden name beside the target that nothing else uses yet:
// `.NAME.XXXXXX`, with NAME cut short where the whole would pass the
// longest name a folder takes.
std::string hidden_name(const std::string& folder, const std::string& target) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static constexpr std::size_t random_letters = 6;
    static constexpr std::size_t longest_base = NAME_MAX - random_letters - 2;
    static std::minstd_rand random(static_cast<unsigned>(::getpid()) ^ std::random_device{}());
    std::string name = folder + "/." + base_of(target).substr(0, longest_base) + ".";
    for (std::size_t i = 0; i < random_letters; ++i) name += letters[random() % (sizeof letters - 1)];
    return name;
}

// Whether `path` is where a file system or a bind-mounted file is mounted:
// such a file cannot be renamed over, only written in place.
bool is_mount_point(const std::string& path) {
    struct statx status = {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &status) != 0) return false;
    return (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Whether the file open as `fd` is still the one examined, unchanged, under
// the name `path`: same inode, size, modification and change times. Data
// appended while it was read shows in its size and times.
bool unchanged(int fd, const std::string& path, const struct stat& examined) {
    struct stat now = {}, named = {};
    const auto same_time = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return ::fstat(fd, &now) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(now, examined) &&
           same_file(named, examined) && now.st_size == examined.st_size &&
           same_time(now.st_mtim, examined.st_mtim) && same_time(now.st_ctim, examined.st_ctim);
}

// The extended attributes that go with a file's content and access: the
// user's own, and those of the security modules (labels, capabilities).
bool carried_attribute(std::string_view name) {
    return name.starts_with("user.") || name.starts_with("security.");
}

// Gives the file open as `to` the access control list and the extended
// attributes of the file `from`, where they go beyond its mode. Returns the
// failure: the replacement would otherwise give access they deny.
FileFailure carry_access(const std::string& from, int to) {
    std::vector<char> names;
    for (;;) {
        const ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP) break;
            return {std::string(messages::cannot_read_attributes) + " " + std::strerror(errno)};
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::listxattr(from.c_str(), names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) return {std::string(messages::cannot_read_attributes) + " " + std::strerror(errno)};
    }
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        if (!carried_attribute(name)) continue;
        ssize_t size = -1;
        for (;;) {
            size = ::getxattr(from.c_str(), name, nullptr, 0);
            if (size < 0) break;
            value.resize(static_cast<std::size_t>(size));
            size = ::getxattr(from.c_str(), name, value.data(), value.size());
            if (size >= 0 || errno != ERANGE) break;
        }
        if (size < 0 && errno == ENODATA) continue; // removed meanwhile
        if (size < 0 || ::fsetxattr(to, name, value.data(), static_cast<std::size_t>(size), 0) != 0)
            return {std::string(messages::cannot_keep_attribute) + " " + quote_name(name) + ": " + std::strerror(errno)};
    }

    acl_t acl = ::acl_get_file(from.c_str(), ACL_TYPE_ACCESS);
    if (acl == nullptr) {
        if (errno == ENOTSUP) return {};
        return {std::string(messages::cannot_read_acl) + " " + std::strerror(errno)};
    }
    // Set even when it says no more than the mode: a list inherited from the
    // folder's default must not stay on the replacement.
    const bool only_the_mode = ::acl_equiv_mode(acl, nullptr) == 0;
    const int set = ::acl_set_fd(to, acl);
    const int error = errno;
    ::acl_free(acl);
    if (set != 0 && !(only_the_mode && error == ENOTSUP))
        return {std::string(messages::cannot_keep_acl) + " " + std::strerror(error)};
    return {};
}

// A name the descriptor of an unnamed temporary can be linked through.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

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

FileFailure open_input(std::string_view path, const StandardStreams& streams, InputFile& input, bool regular_only) {
    input.is_standard = path == standard_stream_name;
    input.name = input.is_standard ? "standard input" : quote_name(path);
    if (input.is_standard) {
        if (streams.closed_at_start(STDIN_FILENO)) return failure(EBADF);
        input.fd = STDIN_FILENO;
    } else {
        const std::string name(path);
        // Opening a FIFO again waits for a writer; the one that filled it may have
        // finished and gone, so it is read through standard input's descriptor.
        if (regular_only) {
            input.fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        } else {
            input.fd = names_standard_input_fifo(name.c_str())
                           ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                           : ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        }
        if (input.fd < 0) return failure(errno);
    }
    if (::fstat(input.fd, &input.status) != 0) return failure(errno);
    if (names_closed_stream(input.status, streams, STDIN_FILENO)) return failure(EBADF);
    if (S_ISDIR(input.status.st_mode)) return failure(EISDIR);
    if (regular_only) {
        // Decided before a byte is read: a FIFO or a device has no end to
        // wait for and no file to put a repaired copy in place of.
        if (!S_ISREG(input.status.st_mode)) return {messages::not_regular_file};
        if (::fcntl(input.fd, F_SETFL, 0) != 0) return failure(errno);
    }
    // A stream typed at a prompt is never what was meant, as gzip -d knows.
    if (::isatty(input.fd) == 1) return {messages::terminal_input};
    return {};
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::remove_temporary() noexcept {
    const StopSignalsHeld held;
    if (!unnamed_) ::unlink(hidden_.c_str());
    unnamed_ = false;
    at_stop::keep_temporary();
}

void OutputFile::discard() noexcept {
    if (kind_ == Kind::none) return;
    if (kind_ == Kind::temporary) remove_temporary();
    if (fd_ > STDERR_FILENO) ::close(fd_);
    fd_ = -1;
    kind_ = Kind::none;
}

int OutputFile::prepare_to_write() noexcept {
    if (!empty_first_.load(std::memory_order_acquire)) return 0;
    if (::ftruncate(fd_, 0) != 0) return errno;
    empty_first_.store(false, std::memory_order_release);
    return 0;
}

// Gives an unnamed temporary a hidden name of its own: linkat, unlike
// rename, cannot replace an existing file.
int OutputFile::name_temporary() {
    for (int attempt = 0;; ++attempt) {
        hidden_ = hidden_name(folder_, target_);
        const int linked = naming_ == Naming::proc
                               ? ::linkat(AT_FDCWD, proc_path(fd_).c_str(), AT_FDCWD, hidden_.c_str(),
                                          AT_SYMLINK_FOLLOW)
                               : ::linkat(fd_, "", AT_FDCWD, hidden_.c_str(), AT_EMPTY_PATH);
        if (linked == 0) break;
        if (errno != EEXIST || attempt == 100) return errno;
    }
    unnamed_ = false;
    at_stop::remove_temporary(hidden_.c_str());
    return 0;
}

FileFailure OutputFile::put_in_place() {
    if (kind_ == Kind::none) return {};
    if (kind_ == Kind::direct) {
        kind_ = Kind::none;
        // A run that wrote nothing but succeeded (an empty input) leaves an
        // empty file, as cp does.
        int error = prepare_to_write();
        // close() reports the errors of file systems that write late (NFS, quotas).
        if (::close(fd_) != 0 && error == 0) error = errno;
        fd_ = -1;
        return error == 0 ? FileFailure{} : failure(error);
    }
    const StopSignalsHeld held;
    if (unnamed_) {
        if (const int error = name_temporary()) {
            discard();
            return failure(error);
        }
    }
    const int close_error = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    kind_ = Kind::none;
    const auto dropped = [&](FileFailure why) {
        ::unlink(hidden_.c_str());
        at_stop::keep_temporary();
        return why;
    };
    if (close_error != 0) return dropped(failure(close_error));
    if (examined_fd_ >= 0 && !unchanged(examined_fd_, target_, examined_))
        return dropped({messages::changed_while_read});
    if (!backup_.empty()) {
        // The original keeps its inode under the backup name; a file of
        // that name, another run's backup among them, is never replaced.
        const std::string left = "; " + name_ + " " + messages::left_as_it_is;
        if (::link(target_.c_str(), backup_.c_str()) != 0)
            return dropped({std::strerror(errno) + left, quote_name(backup_)});
        struct stat backup = {};
        if (::lstat(backup_.c_str(), &backup) != 0 || !same_file(backup, examined_)) {
            ::unlink(backup_.c_str());
            return dropped({messages::changed_while_read});
        }
    }
    if (::rename(hidden_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        if (!backup_.empty()) ::unlink(backup_.c_str());
        return dropped(failure(error));
    }
    at_stop::keep_temporary();
    return {};
}

namespace {

// Creates the file that will replace `target`, in its folder: unnamed
// (O_TMPFILE) where the file system allows it and the file can later be
// given a name (through /proc/self/fd, or by its descriptor alone), else
// under a hidden name. Decided here, before the input is read.
int create_temporary(const std::string& folder, const std::string& target, std::string& hidden, bool& unnamed,
                     bool& by_descriptor, int& fd) {
    fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        struct stat opened = {}, named = {};
        if (::fstat(fd, &opened) == 0 && ::stat(proc_path(fd).c_str(), &named) == 0 && same_file(opened, named)) {
            unnamed = true;
            by_descriptor = false;
            return 0;
        }
        // No /proc: linked by its descriptor, where that is allowed. A file
        // loses the right to be linked once it has been, so the trial is
        // made on a second unnamed file, named and removed at once.
        const StopSignalsHeld held;
        const int trial = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        const std::string trial_name = hidden_name(folder, target);
        const bool linkable = trial >= 0 && ::linkat(trial, "", AT_FDCWD, trial_name.c_str(), AT_EMPTY_PATH) == 0;
        if (linkable) ::unlink(trial_name.c_str());
        if (trial >= 0) ::close(trial);
        if (linkable) {
            unnamed = true;
            by_descriptor = true;
            return 0;
        }
        ::close(fd);
        fd = -1;
    } else if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EROFS) {
        return errno;
    }
    const StopSignalsHeld held;
    for (int attempt = 0; attempt < 100; ++attempt) {
        hidden = hidden_name(folder, target);
        fd = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) {
            unnamed = false;
            at_stop::remove_temporary(hidden.c_str());
            return 0;
        }
        if (errno != EEXIST) break;
    }
    return errno;
}

} // namespace

// Creates the file that will take `target`'s place when the run ends. A new
// file gets the input's permission bits less the umask, as cp gives them;
// one that replaces `existing` gets its mode, owner and group, its access
// control list and extended attributes.
struct Replacement {
    static FileFailure create(OutputFile& output, const std::string& target, const struct stat* existing,
                              const InputFile& input, bool& owner_not_kept) {
        owner_not_kept = false;
        std::string folder = folder_of(target);
        bool unnamed = false, by_descriptor = false;
        int fd = -1;
        if (const int error = create_temporary(folder, target, output.hidden_, unnamed, by_descriptor, fd)) {
            owner_not_kept = error == EACCES || error == EPERM || error == EROFS;
            return failure(error);
        }
        output.fd_ = fd;
        output.kind_ = OutputFile::Kind::temporary;
        output.unnamed_ = unnamed;
        output.naming_ = by_descriptor ? OutputFile::Naming::descriptor : OutputFile::Naming::proc;
        output.folder_ = std::move(folder);
        output.target_ = target;
        mode_t mode = (S_ISREG(input.status.st_mode) ? input.status.st_mode & 0777 : 0666) & ~current_umask();
        if (existing != nullptr) {
            mode = existing->st_mode & 07777;
            if ((existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) &&
                ::fchown(fd, existing->st_uid, existing->st_gid) != 0) {
                const int error = errno;
                output.discard();
                owner_not_kept = error == EPERM || error == EACCES;
                return failure(error);
            }
        }
        if (::fchmod(fd, mode) != 0) {
            const int error = errno;
            output.discard();
            return failure(error);
        }
        if (existing != nullptr) {
            if (FileFailure failed = carry_access(target, fd)) {
                output.discard();
                return failed;
            }
        }
        return {};
    }
};

FileFailure open_output(std::string_view path, const InputFile& input, const StandardStreams& streams, OutputFile& output) {
    const auto standard_output = [&]() -> FileFailure {
        if (streams.closed_at_start(STDOUT_FILENO)) return failure(EBADF);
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
    output.target_ = target;

    struct stat status = {};
    bool exists = ::lstat(target.c_str(), &status) == 0;
    if (!exists && errno != ENOENT) return failure(errno);
    if (exists && S_ISLNK(status.st_mode)) {
        // /dev/stdout or /proc/self/fd/1 when standard output was closed:
        // the link leads to the placeholder, which has no name of its own.
        struct stat through = {};
        if (::stat(target.c_str(), &through) == 0) {
            for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
                if (names_closed_stream(through, streams, fd)) return failure(EBADF);
        }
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
    // The name of the file written decides its compression.
    output.target_ = target;
    // A mount point (a bind-mounted file) cannot be renamed over.
    const bool replace =
        !exists || (S_ISREG(status.st_mode) && status.st_nlink == 1 && !is_mount_point(target));
    if (exists && S_ISREG(status.st_mode) && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return failure(errno);

    if (replace) {
        bool owner_not_kept = false;
        FileFailure failed = Replacement::create(output, target, exists ? &status : nullptr, input, owner_not_kept);
        if (!failed) return {};
        // A folder where no file may be created, or an owner that a new file
        // could not keep: the existing file is written in place.
        if (!exists || !owner_not_kept) return failed;
    }

    // Written in place: another hard link, a mount point, a folder closed to
    // new files, a device or FIFO.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return failure(errno);
    output.fd_ = fd;
    output.kind_ = OutputFile::Kind::direct;
    struct stat opened = {};
    if (::fstat(fd, &opened) != 0) return failure(errno);
    if (same_storage(opened, input.status)) return {std::string(messages::same_file_as) + " " + input.name};
    if (::isatty(fd) == 1) return {messages::terminal_output};
    // Emptied only when the first byte is written: an input that turns out
    // unreadable leaves it as it was.
    output.empty_first_ = S_ISREG(opened.st_mode);
    return {};
}

FileFailure open_replacement(std::string_view path, const InputFile& input, std::string_view backup_suffix,
                             OutputFile& output) {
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
    if (is_mount_point(target)) return {messages::mount_point};
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return failure(errno);
    if (!backup_suffix.empty()) {
        // Beside the file itself, links followed, as sed -i --follow-symlinks
        // puts it; checked now, and made at the end without replacing.
        output.backup_ = target + std::string(backup_suffix);
        const auto refused = [&](int error) -> FileFailure {
            return {std::string(std::strerror(error)) + "; " + output.name_ + " " + messages::left_as_it_is,
                    quote_name(output.backup_)};
        };
        if (base_of(output.backup_).size() > NAME_MAX) return refused(ENAMETOOLONG);
        struct stat backup = {};
        if (::lstat(output.backup_.c_str(), &backup) == 0) return refused(EEXIST);
        if (errno != ENOENT) return refused(errno);
    }
    // The file as it was opened: put in place only if it is so still.
    output.examined_ = input.status;
    output.examined_fd_ = input.fd;
    bool owner_not_kept = false;
    return Replacement::create(output, target, &status, input, owner_not_kept);
}

} // namespace strmfix
