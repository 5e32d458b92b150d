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
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace strmfix {

namespace {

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

// A hidden name for a temporary of the file named `base` that nothing else
// uses yet: `.NAME.XXXXXX`, with NAME cut short where the whole would pass
// the longest name a folder takes. It names the temporary in its folder:
// the folder is reached through its descriptor, so that the length of its
// path does not count.
std::string hidden_name(const std::string& base) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static constexpr std::size_t random_letters = 6;
    static constexpr std::size_t longest_base = NAME_MAX - random_letters - 2;
    static std::minstd_rand random(static_cast<unsigned>(::getpid()) ^ std::random_device{}());
    std::string name(1, '.');
    name.append(base, 0, longest_base);
    name += '.';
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

// Whether the folder of `path` is append-only (chattr +a): a file may be
// created there, but no name removed or renamed over, so that a temporary
// could neither replace the file nor be removed.
bool in_append_only_folder(const std::string& path) {
    struct statx status = {};
    if (::statx(AT_FDCWD, folder_of(path).c_str(), AT_STATX_SYNC_AS_STAT, 0, &status) != 0) return false;
    return (status.stx_attributes_mask & STATX_ATTR_APPEND) != 0 && (status.stx_attributes & STATX_ATTR_APPEND) != 0;
}

// Whether the file open as `fd` is still the one examined, unchanged, under
// the name `base` in the folder open as `folder_fd`: same inode, size,
// modification and change times. Data appended while it was read shows in
// its size and times.
bool unchanged(int fd, int folder_fd, const std::string& base, const struct stat& examined) {
    struct stat now = {}, named = {};
    const auto same_time = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return ::fstat(fd, &now) == 0 && ::fstatat(folder_fd, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(now, examined) && same_file(named, examined) && now.st_size == examined.st_size &&
           same_time(now.st_mtim, examined.st_mtim) && same_time(now.st_ctim, examined.st_ctim);
}

// The extended attributes that go with a file's content and access, as
// cp --preserve=all keeps them: the user's own, those of the security
// modules (labels, capabilities), and root's trusted ones (listed to root
// alone).
bool carried_attribute(std::string_view name) {
    return name.starts_with("user.") || name.starts_with("security.") || name.starts_with("trusted.");
}

// Gives the file open as `to` the access control list and the extended
// attributes of the file `from`, where they go beyond its mode. Returns the
// failure, naming the file as `name`: the replacement would otherwise give access they deny.
Outcome<void> carry_access(const std::string& from, int to, const std::string& name) {
    const auto refused = [&](std::string text) { return refusal(std::move(text), name); };
    std::vector<char> names;
    bool listed_none = false; // the file has no attribute, an access list among them
    for (;;) {
        const ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP) break;
            return refused(std::string(messages::cannot_read_attributes) + " " + std::strerror(errno));
        }
        if (size == 0) {
            listed_none = true;
            break;
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::listxattr(from.c_str(), names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) return refused(std::string(messages::cannot_read_attributes) + " " + std::strerror(errno));
    }
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char* attribute = names.data() + at;
        if (!carried_attribute(attribute)) continue;
        ssize_t size = -1;
        for (;;) {
            size = ::getxattr(from.c_str(), attribute, nullptr, 0);
            if (size < 0) break;
            value.resize(static_cast<std::size_t>(size));
            size = ::getxattr(from.c_str(), attribute, value.data(), value.size());
            if (size >= 0 || errno != ERANGE) break;
        }
        if (size < 0 && errno == ENODATA) continue; // removed meanwhile
        if (size < 0 || ::fsetxattr(to, attribute, value.data(), static_cast<std::size_t>(size), 0) != 0)
            return refused(std::string(messages::cannot_keep_attribute) + " " + quote_name(attribute) + ": " +
                           std::strerror(errno));
    }

    // No list on the file, and none inherited by the replacement from its
    // folder's default: the mode, already given, says it all.
    if (listed_none && ::flistxattr(to, nullptr, 0) == 0) return {};
    acl_t acl = ::acl_get_file(from.c_str(), ACL_TYPE_ACCESS);
    if (acl == nullptr) {
        if (errno == ENOTSUP) return {};
        return refused(std::string(messages::cannot_read_acl) + " " + std::strerror(errno));
    }
    // Set even when it says no more than the mode: a list inherited from the
    // folder's default must not stay on the replacement.
    const bool only_the_mode = ::acl_equiv_mode(acl, nullptr) == 0;
    const int set = ::acl_set_fd(to, acl);
    const int error = errno;
    ::acl_free(acl);
    if (set != 0 && !(only_the_mode && error == ENOTSUP))
        return refused(std::string(messages::cannot_keep_acl) + " " + std::strerror(error));
    return {};
}

// Permission bits as chmod takes them: four octal digits.
std::string octal_mode(mode_t mode) {
    std::string digits(4, '0');
    for (std::size_t i = 4; i-- > 0; mode >>= 3) digits[i] = static_cast<char>('0' + (mode & 7));
    return digits;
}

// A name the descriptor of an unnamed temporary can be linked through.
std::string proc_path(int fd) { return "/proc/self/fd/" + decimal(static_cast<std::uint64_t>(fd)); }

// Follows the symbolic link `target` to the file it names: `status` becomes
// that file's, and a regular file's own path replaces `target`, so that its
// temporary goes beside it (other files, /dev/stdout on a pipe among them,
// are written directly and need no folder). A dangling link fails with
// ENOENT; the failure names the file as `name`.
Outcome<void> follow_link(std::string& target, struct stat& status, const std::string& name) {
    if (::stat(target.c_str(), &status) != 0) return system_failure(errno, name);
    if (!S_ISREG(status.st_mode)) return {};
    char* resolved = ::realpath(target.c_str(), nullptr);
    if (resolved == nullptr) return system_failure(errno, name);
    target = resolved;
    std::free(resolved);
    return {};
}

// The umask, read once: nothing in the process changes it, and reading it
// costs two calls (set, then set back) on every file of a long run.
mode_t current_umask() {
    static const mode_t mask = [] {
        const mode_t was = ::umask(0);
        ::umask(was);
        return was;
    }();
    return mask;
}

// The mode of a new OUT: the input's permission bits less the umask, as cp
// gives them; those of a new file for a stream.
mode_t new_file_mode(const InputFile& input) {
    return (S_ISREG(input.status.st_mode) ? input.status.st_mode & 0777 : 0666) & ~current_umask();
}

// Copies the first `size` bytes of the file open as `from` over the start
// of the file open as `to`; returns errno, or 0. Within the kernel where it
// can, else through a buffer.
int copy_start(int from, int to, off_t size) {
    off_t in = 0, out = 0;
    while (in < size) {
        const ssize_t copied = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(size - in), 0);
        if (copied > 0) continue;
        if (copied == 0) return EIO; // the temporary is shorter than it was
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
        return errno;
    }
    if (in == size) return 0;
    std::vector<std::byte> buffer(std::size_t{1} << 20);
    while (in < size) {
        const ssize_t got = ::pread(from, buffer.data(), std::min<std::size_t>(buffer.size(), size - in), in);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return EIO;
        for (ssize_t at = 0; at < got;) {
            const ssize_t put = ::pwrite(to, buffer.data() + at, static_cast<std::size_t>(got - at), out);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return errno;
            at += put;
            out += put;
        }
        in += got;
    }
    return 0;
}

// The folder where a temporary goes when OUT's own folder takes none.
std::string temporary_folder() {
    const char* named = std::getenv("TMPDIR");
    return named != nullptr && *named != '\0' ? named : "/tmp";
}

// Opens an unnamed file, readable and writable, to hold the output meant
// for `target` until it is complete: in `target`'s folder where the file
// system allows it, else in $TMPDIR (or /tmp), where a file made under a
// name loses it as soon as it is open. Nothing is left behind whatever
// stops the run. -1 when none can be made.
int open_staging_file(const std::string& target) {
    const std::string elsewhere = temporary_folder();
    for (const std::string& folder : {folder_of(target), elsewhere}) {
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
    }
    const StopSignalsHeld held;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = elsewhere + "/" + hidden_name(base_of(target));
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) {
            if (::unlink(name.c_str()) == 0) return fd;
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        if (errno != EEXIST) break;
    }
    return -1;
}

} // namespace

InputFile::InputFile(InputFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)), name(std::move(other.name)), status(other.status) {}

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
            input.fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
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
                return refusal(messages::not_regular_file, input.name);
            return failed(error);
        }
    }
    if (::fstat(input.fd, &input.status) != 0) return failed(errno);
    if (names_closed_stream(input.status, streams, STDIN_FILENO)) return failed(EBADF);
    if (regular_only) {
        // Decided before a byte is read: a folder, FIFO or device has no end
        // to wait for or no file to put a repaired copy in place of; a file
        // with other hard links or mounted on its name cannot be replaced
        // whole.
        if (!S_ISREG(input.status.st_mode)) return refusal(messages::not_regular_file, input.name);
        if (input.status.st_nlink > 1) return refusal(messages::other_hard_links, input.name);
        if (is_mount_point(std::string(path))) return refusal(messages::mount_point, input.name);
        if (::fcntl(input.fd, F_SETFL, 0) != 0) return failed(errno);
    }
    if (S_ISDIR(input.status.st_mode)) return failed(EISDIR);
    // A stream typed at a prompt is never what was meant, as gzip -d knows.
    // Only a character device can be a terminal.
    if (S_ISCHR(input.status.st_mode) && ::isatty(input.fd) == 1)
        return refusal(messages::terminal_input, input.name);
    return input;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), kind_(std::exchange(other.kind_, Kind::none)),
      standard_output_(other.standard_output_), empty_first_(other.empty_first_.load()),
      name_(std::move(other.name_)), target_(std::move(other.target_)),
      folder_fd_(std::exchange(other.folder_fd_, -1)), base_(std::move(other.base_)),
      hidden_(std::move(other.hidden_)), unnamed_(std::exchange(other.unnamed_, false)), naming_(other.naming_),
      target_fd_(std::exchange(other.target_fd_, -1)), new_mode_(other.new_mode_), examined_(other.examined_),
      examined_fd_(other.examined_fd_), backup_(std::move(other.backup_)), mode_(other.mode_),
      replaces_(other.replaces_), finished_(other.finished_), synced_(other.synced_) {}

OutputFile::~OutputFile() { discard(); }

void OutputFile::remove_temporary() noexcept {
    const StopSignalsHeld held;
    // Only a temporary with a name is the handler's to remove: an unnamed
    // one leaves the slot to another output's.
    if (!unnamed_) {
        ::unlinkat(folder_fd_, hidden_.c_str(), 0);
        at_stop::keep_temporary();
    }
    unnamed_ = false;
}

void OutputFile::close_all() noexcept {
    for (int* fd : {&fd_, &folder_fd_, &target_fd_}) {
        if (*fd > STDERR_FILENO) ::close(*fd);
        *fd = -1;
    }
}

void OutputFile::discard() noexcept {
    if (kind_ == Kind::none) return;
    if (kind_ == Kind::temporary) remove_temporary();
    close_all();
    kind_ = Kind::none;
}

Outcome<void> OutputFile::prepare_to_write() {
    if (!empty_first_.load(std::memory_order_acquire)) return {};
    if (::ftruncate(fd_, 0) != 0) return system_failure(errno, name_);
    empty_first_.store(false, std::memory_order_release);
    return {};
}

// Gives an unnamed temporary a hidden name of its own: linkat, unlike
// rename, cannot replace an existing file.
Outcome<void> OutputFile::name_temporary() {
    for (int attempt = 0;; ++attempt) {
        hidden_ = hidden_name(base_);
        const int linked = naming_ == Naming::proc
                               ? ::linkat(AT_FDCWD, proc_path(fd_).c_str(), folder_fd_, hidden_.c_str(),
                                          AT_SYMLINK_FOLLOW)
                               : ::linkat(fd_, "", folder_fd_, hidden_.c_str(), AT_EMPTY_PATH);
        if (linked == 0) break;
        if (errno != EEXIST || attempt == 100) return system_failure(errno, name_);
    }
    unnamed_ = false;
    at_stop::remove_temporary(folder_fd_, hidden_.c_str());
    return {};
}

// Puts the complete output, held in its temporary, into the OUT written in
// place (created now when it is new). OUT's new size is reserved first, so
// that once OUT begins to change nothing but the copy itself is left to
// fail (a crash, a device error); the stop signals are held off meanwhile.
Outcome<void> OutputFile::copy_into_target() {
    struct stat staged = {};
    if (::fstat(fd_, &staged) != 0) return system_failure(errno, name_);
    if (target_fd_ < 0) {
        // A new OUT in an append-only folder could not be removed again:
        // it is made only where its whole content fits.
        struct statvfs space = {};
        if (::statvfs(folder_of(target_).c_str(), &space) == 0 &&
            static_cast<unsigned long long>(::geteuid() == 0 ? space.f_bfree : space.f_bavail) * space.f_frsize <
                static_cast<unsigned long long>(staged.st_size))
            return system_failure(ENOSPC, name_);
        target_fd_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, new_mode_);
        if (target_fd_ < 0) return system_failure(errno, name_);
    }
    // Where the file system cannot reserve space, the copy goes ahead as cp's would.
    if (staged.st_size > 0 && ::fallocate(target_fd_, FALLOC_FL_KEEP_SIZE, 0, staged.st_size) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        return system_failure(errno, name_);
    const StopSignalsHeld held;
    if (const int error = copy_start(fd_, target_fd_, staged.st_size)) return system_failure(error, name_);
    if (::ftruncate(target_fd_, staged.st_size) != 0) return system_failure(errno, name_);
    return {};
}

namespace {

// A backup name that cannot be taken: the message names the backup, and
// says that the file it was for is left as it is.
Failure backup_refused(int error, const std::string& backup, const std::string& name) {
    return refusal(std::string(std::strerror(error)) + "; " + name + " " + messages::left_as_it_is,
                   quote_name(backup));
}

} // namespace

// A write clears a file's capabilities (security.capability) and, for a
// writer without CAP_FSETID, its set-user-ID and set-group-ID bits: the mode
// and the attributes given when the replacement was made are given again
// once it holds all its data, and a mode the system does not keep is told.
Outcome<void> OutputFile::keep_access_after_writing() {
    struct stat now = {};
    if (::fchmod(fd_, mode_) != 0 || ::fstat(fd_, &now) != 0) return system_failure(errno, name_);
    if ((now.st_mode & 07777) != mode_)
        return refusal(std::string(messages::cannot_keep_mode) + " " + octal_mode(mode_), name_);
    return carry_access(target_, fd_, name_);
}

Outcome<void> OutputFile::finish_writing() {
    if (kind_ != Kind::temporary || !replaces_ || finished_) return {};
    finished_ = true;
    if (Outcome<void> kept = keep_access_after_writing(); !kept) {
        discard();
        return kept;
    }
    // Not waited for: the sync before the rename then finds the data on its way.
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    return {};
}

Outcome<void> OutputFile::prepare_to_place(bool synced_with_others) {
    if (Outcome<void> finished = finish_writing(); !finished) return finished;
    if (kind_ != Kind::temporary || !replaces_ || synced_) return {};
    synced_ = true;
    if (!synced_with_others && ::fsync(fd_) != 0) {
        const int error = errno;
        discard();
        return system_failure(error, name_);
    }
    return {};
}

namespace {

// Syncs the folder at `path` from the folder open as `at` (AT_FDCWD: the
// working folder). The rename is made; a folder that cannot be synced (a
// file system that does not sync folders) leaves, after a crash, the file
// as it was or repaired, never half-written.
void sync_folder_at(int at, const char* path) noexcept {
    const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

} // namespace

void sync_folder(const std::string& folder) noexcept { sync_folder_at(AT_FDCWD, folder.c_str()); }

std::string OutputFile::replaced_in() const { return replaces_ ? folder_of(target_) : std::string(); }

Outcome<void> OutputFile::put_in_place(FolderSync folder_sync) {
    if (kind_ == Kind::none) return {};
    if (kind_ == Kind::direct) {
        kind_ = Kind::none;
        // A run that wrote nothing but succeeded (an empty input) leaves an
        // empty file, as cp does.
        Outcome<void> prepared = prepare_to_write();
        // close() reports the errors of file systems that write late (NFS, quotas).
        const int close_error = ::close(fd_) == 0 ? 0 : errno;
        fd_ = -1;
        if (!prepared) return prepared;
        if (close_error != 0) return system_failure(close_error, name_);
        return {};
    }
    if (kind_ == Kind::staged) {
        Outcome<void> copied = copy_into_target();
        // close() reports the errors of file systems that write late (NFS, quotas).
        const int close_error = target_fd_ >= 0 && ::close(target_fd_) != 0 ? errno : 0;
        target_fd_ = -1;
        discard();
        if (!copied) return copied;
        if (close_error != 0) return system_failure(close_error, name_);
        return {};
    }
    if (Outcome<void> prepared = prepare_to_place(); !prepared) return prepared;
    const StopSignalsHeld held;
    if (unnamed_) {
        if (Outcome<void> named = name_temporary(); !named) {
            discard();
            return named;
        }
    }
    const int close_error = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    kind_ = Kind::none;
    const auto dropped = [&](Failure why) {
        ::unlinkat(folder_fd_, hidden_.c_str(), 0);
        at_stop::keep_temporary();
        close_all();
        return why;
    };
    if (close_error != 0) return dropped(system_failure(close_error, name_));
    if (examined_fd_ >= 0 && !unchanged(examined_fd_, folder_fd_, base_, examined_))
        return dropped(refusal(messages::changed_while_read, name_));
    const std::string backup_base = base_of(backup_);
    if (!backup_.empty()) {
        // The original keeps its inode under the backup name; a file of
        // that name, another run's backup among them, is never replaced.
        if (::linkat(folder_fd_, base_.c_str(), folder_fd_, backup_base.c_str(), 0) != 0)
            return dropped(backup_refused(errno, backup_, name_));
        struct stat backup = {};
        if (::fstatat(folder_fd_, backup_base.c_str(), &backup, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_file(backup, examined_)) {
            ::unlinkat(folder_fd_, backup_base.c_str(), 0);
            return dropped(refusal(messages::changed_while_read, name_));
        }
    }
    if (::renameat(folder_fd_, hidden_.c_str(), folder_fd_, base_.c_str()) != 0) {
        const int error = errno;
        if (!backup_.empty()) ::unlinkat(folder_fd_, backup_base.c_str(), 0);
        return dropped(system_failure(error, name_));
    }
    at_stop::keep_temporary();
    if (replaces_ && folder_sync == FolderSync::now) sync_folder_at(folder_fd_, ".");
    close_all();
    return {};
}

// Creates the temporary in the folder open as `folder_fd_`: unnamed
// (O_TMPFILE) where the file system allows it and the file can later be
// given a name (through /proc/self/fd, or by its descriptor alone), else
// under a hidden name.
// Decided here, before the input is read.
Outcome<void> OutputFile::create_temporary() {
    const auto created = [&](bool unnamed, Naming naming) {
        kind_ = Kind::temporary;
        unnamed_ = unnamed;
        naming_ = naming;
        return Outcome<void>{};
    };
    // Once /proc/self/fd has named one unnamed temporary, it names every
    // other of the process: a run over many files looks once.
    static bool proc_names_temporaries = false;
    fd_ = ::openat(folder_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
        if (proc_names_temporaries) return created(true, Naming::proc);
        struct stat opened = {}, named = {};
        if (::fstat(fd_, &opened) == 0 && ::stat(proc_path(fd_).c_str(), &named) == 0 && same_file(opened, named)) {
            proc_names_temporaries = true;
            return created(true, Naming::proc);
        }
        // No /proc: linked by its descriptor, where that is allowed. A file
        // loses the right to be linked once it has been, so the trial is
        // made on a second unnamed file, named and removed at once.
        const StopSignalsHeld held;
        const int trial = ::openat(folder_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        const std::string trial_name = hidden_name(base_);
        const bool linkable = trial >= 0 && ::linkat(trial, "", folder_fd_, trial_name.c_str(), AT_EMPTY_PATH) == 0;
        if (linkable) ::unlinkat(folder_fd_, trial_name.c_str(), 0);
        if (trial >= 0) ::close(trial);
        if (linkable) return created(true, Naming::descriptor);
        ::close(fd_);
        fd_ = -1;
    } else if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EROFS) {
        return system_failure(errno, name_);
    }
    const StopSignalsHeld held;
    for (int attempt = 0; attempt < 100; ++attempt) {
        hidden_ = hidden_name(base_);
        fd_ = ::openat(folder_fd_, hidden_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd_ >= 0) {
            at_stop::remove_temporary(folder_fd_, hidden_.c_str());
            return created(false, Naming::proc);
        }
        if (errno != EEXIST) break;
    }
    return system_failure(errno, name_);
}

namespace {

// An owner or group that the replacement could not be given: the message
// says which.
Failure owner_refused(int error, const struct stat& existing, const std::string& name) {
    const char* what = existing.st_uid != ::geteuid() ? messages::cannot_keep_owner : messages::cannot_keep_group;
    return {error, std::string(what) + " " + std::strerror(error), name};
}

} // namespace

// A new file gets the input's permission bits less the umask, as cp gives
// them; one that replaces `existing` gets its mode, owner and group, its
// access control list and extended attributes. A failure to create the
// file in the folder or to give it the owner sets `write_in_place_instead`:
// the existing file can still be written where it lies.
Outcome<void> OutputFile::create_replacement(const std::string& target, const struct stat* existing,
                                             const InputFile& input, bool* write_in_place_instead) {
    target_ = target;
    base_ = base_of(target);
    // Every name of the temporary is taken relative to its folder.
    folder_fd_ = ::open(folder_of(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0) return system_failure(errno, name_);
    if (Outcome<void> created = create_temporary(); !created) {
        close_all();
        const int error = created.failure().error;
        if (write_in_place_instead != nullptr)
            *write_in_place_instead = error == EACCES || error == EPERM || error == EROFS;
        return created;
    }
    const auto failed = [&](Failure why) {
        discard();
        return why;
    };
    mode_t mode = 0;
    if (existing == nullptr) {
        mode = new_file_mode(input);
    } else {
        mode = existing->st_mode & 07777;
        // Given the owner and group of the file it replaces where it did not
        // get them: the group of a setgid folder, say, would let others in.
        struct stat created = {};
        if (::fstat(fd_, &created) != 0) return failed(system_failure(errno, name_));
        if ((created.st_uid != existing->st_uid || created.st_gid != existing->st_gid) &&
            ::fchown(fd_, existing->st_uid, existing->st_gid) != 0) {
            const int error = errno;
            if (write_in_place_instead != nullptr) *write_in_place_instead = error == EPERM || error == EACCES;
            return failed(owner_refused(error, *existing, name_));
        }
    }
    if (::fchmod(fd_, mode) != 0) return failed(system_failure(errno, name_));
    if (existing != nullptr) {
        if (Outcome<void> carried = carry_access(target, fd_, name_); !carried) return failed(carried.failure());
        // Given again after the last write, which clears some of it.
        mode_ = mode;
        replaces_ = true;
    }
    return {};
}

namespace {

// An output that would overwrite the input it is read from.
Failure same_file_as_input(const std::string& name, const InputFile& input) {
    return refusal(std::string(messages::same_file_as) + " " + input.name, name);
}

} // namespace

// Checks a stream opened for writing, `status` its status: not the input,
// and not a terminal.
Outcome<void> OutputFile::check_stream(int fd, const struct stat& status, const InputFile& input) const {
    if (same_storage(status, input.status)) return same_file_as_input(name_, input);
    if (::isatty(fd) == 1) return refusal(messages::terminal_output, name_);
    return {};
}

Outcome<void> OutputFile::use_standard_output(const InputFile& input, const StandardStreams& streams) {
    if (streams.closed_at_start(STDOUT_FILENO)) return system_failure(EBADF, name_);
    struct stat status = {};
    if (::fstat(STDOUT_FILENO, &status) != 0) return system_failure(errno, name_);
    if (Outcome<void> checked = check_stream(STDOUT_FILENO, status, input); !checked) return checked;
    fd_ = STDOUT_FILENO;
    kind_ = Kind::direct;
    standard_output_ = true;
    return {};
}

Outcome<OutputFile> OutputFile::open(std::string_view path, const InputFile& input, const StandardStreams& streams) {
    OutputFile output;
    const auto made = [&](Outcome<void> step) -> Outcome<OutputFile> {
        if (!step) return step.failure();
        return std::move(output);
    };
    if (path == standard_stream_name) {
        output.name_ = "standard output";
        return made(output.use_standard_output(input, streams));
    }
    output.name_ = quote_name(path);
    const auto failed = [&](int error) { return system_failure(error, output.name_); };
    std::string target(path);
    output.target_ = target;

    struct stat status = {};
    bool exists = ::lstat(target.c_str(), &status) == 0;
    if (!exists && errno != ENOENT) return failed(errno);
    if (exists && S_ISLNK(status.st_mode)) {
        // /dev/stdout or /proc/self/fd/1 when standard output was closed:
        // the link leads to the placeholder, which has no name of its own.
        struct stat through = {};
        if (::stat(target.c_str(), &through) == 0) {
            for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
                if (names_closed_stream(through, streams, fd)) return failed(EBADF);
        }
        // Written through to the file the link names, and the link kept, as cp does.
        if (Outcome<void> followed = follow_link(target, status, output.name_); !followed) {
            if (followed.failure().error == ENOENT) return refusal(messages::dangling_link, output.name_);
            return followed.failure();
        }
    }

    if (exists) {
        if (same_storage(status, input.status)) return same_file_as_input(output.name_, input);
        struct stat standard = {};
        if (::fstat(STDOUT_FILENO, &standard) == 0 && same_file(status, standard)) {
            // /dev/stdout, /proc/self/fd/1, or the file the shell opened for `>`.
            return made(output.use_standard_output(input, streams));
        }
    }
    // The name of the file written decides its compression.
    output.target_ = target;
    // A mount point (a bind-mounted file) cannot be renamed over.
    const bool replace =
        !exists || (S_ISREG(status.st_mode) && status.st_nlink == 1 && !is_mount_point(target));
    if (exists && S_ISREG(status.st_mode) && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return failed(errno);
    // An append-only folder takes new names but lets none be removed or
    // renamed over: a temporary could neither replace OUT nor be removed.
    const bool append_only = (!exists || S_ISREG(status.st_mode)) && in_append_only_folder(target);

    if (!exists && append_only) {
        // A new OUT there is created when the run ends, from its complete temporary.
        output.fd_ = open_staging_file(target);
        if (output.fd_ < 0) return failed(errno);
        output.kind_ = Kind::staged;
        output.new_mode_ = new_file_mode(input);
        return output;
    }
    if (replace && !append_only) {
        bool write_in_place_instead = false;
        Outcome<void> created =
            output.create_replacement(target, exists ? &status : nullptr, input, &write_in_place_instead);
        if (created) return output;
        // A folder where no file may be created, or an owner that a new file
        // could not keep: the existing file is written in place.
        if (!exists || !write_in_place_instead) return created.failure();
    }

    // Written in place: another hard link, a mount point, a folder closed to
    // new files or append-only, a device or FIFO.
    output.fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (output.fd_ < 0) return failed(errno);
    output.kind_ = Kind::direct;
    struct stat opened = {};
    if (::fstat(output.fd_, &opened) != 0) return failed(errno);
    if (Outcome<void> checked = output.check_stream(output.fd_, opened, input); !checked) return checked.failure();
    if (!S_ISREG(opened.st_mode)) return output;
    // A file is written to a temporary first and copied into place once the
    // run is complete: gzip data known wrong or a failed write leaves it as
    // it was.
    if (const int staging = open_staging_file(target); staging >= 0) {
        output.target_fd_ = std::exchange(output.fd_, staging);
        output.kind_ = Kind::staged;
        return output;
    }
    // No temporary anywhere: written directly, and emptied only when the
    // first byte is written, so that an input that turns out unreadable
    // leaves it as it was.
    output.empty_first_ = true;
    return output;
}

Outcome<OutputFile> OutputFile::replacing(std::string_view path, const InputFile& input,
                                          std::string_view backup_suffix) {
    OutputFile output;
    output.name_ = quote_name(path);
    const auto failed = [&](int error) { return system_failure(error, output.name_); };
    const auto refused = [&](const char* why) { return refusal(why, output.name_); };
    std::string target(path);
    struct stat status = {};
    if (::lstat(target.c_str(), &status) != 0) return failed(errno);
    if (S_ISLNK(status.st_mode)) {
        if (Outcome<void> followed = follow_link(target, status, output.name_); !followed) return followed.failure();
    }
    if (!S_ISREG(status.st_mode)) return refused(messages::not_regular_file);
    if (!same_file(status, input.status)) return refused(messages::changed_while_read);
    // Replacing the file would split its links from it.
    if (status.st_nlink > 1) return refused(messages::other_hard_links);
    if (is_mount_point(target)) return refused(messages::mount_point);
    if (in_append_only_folder(target)) return refused(messages::append_only_folder);
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return failed(errno);
    if (!backup_suffix.empty()) {
        // Beside the file itself, links followed, as sed -i --follow-symlinks
        // puts it; checked now, and made at the end without replacing.
        output.backup_ = target + std::string(backup_suffix);
        if (base_of(output.backup_).size() > NAME_MAX)
            return backup_refused(ENAMETOOLONG, output.backup_, output.name_);
        struct stat backup = {};
        if (::lstat(output.backup_.c_str(), &backup) == 0) return backup_refused(EEXIST, output.backup_, output.name_);
        if (errno != ENOENT) return backup_refused(errno, output.backup_, output.name_);
    }
    // The file as it was opened: put in place only if it is so still.
    output.examined_ = input.status;
    output.examined_fd_ = input.fd;
    if (Outcome<void> created = output.create_replacement(target, &status, input); !created)
        return created.failure();
    return output;
}

} // namespace strmfix
