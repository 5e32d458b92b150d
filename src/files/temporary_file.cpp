#include "files/temporary_file.hpp"

#include "files/file_facts.hpp"
#include "files/message_text.hpp"
#include "files/stop_signals.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace strmfix {

namespace {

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

// A name the descriptor of an unnamed temporary can be linked through.
std::string proc_path(int fd) { return "/proc/self/fd/" + decimal(static_cast<std::uint64_t>(fd)); }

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

namespace {

// An unnamed file, readable and writable, in `folders` (the first that takes
// one, with O_TMPFILE), else made under a hidden name in $TMPDIR and
// removed at once; -1 when none can be made.
int open_unnamed(const std::string& target, std::initializer_list<std::string> folders) {
    const std::string elsewhere = temporary_folder();
    for (const std::string& folder : folders) {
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

int open_staging_file(const std::string& target) { return open_unnamed(target, {folder_of(target), temporary_folder()}); }

int stage_elsewhere(const std::string& target, int staged, off_t size) {
    const int fd = open_unnamed(target, {temporary_folder()});
    if (fd < 0) return -1;
    struct stat here = {}, there = {};
    int error = ::fstat(fd, &there) == 0 && ::fstat(staged, &here) == 0 ? 0 : errno;
    if (error == 0 && here.st_dev == there.st_dev) error = ENOSPC;
    if (error == 0) error = copy_start(staged, fd, size);
    if (error == 0 && ::lseek(fd, size, SEEK_SET) != size) error = errno;
    if (error == 0) return fd;
    ::close(fd);
    errno = error;
    return -1;
}

Outcome<void> copy_staged(int staged, off_t size, int target_fd, const std::string& name) {
    // Where the file system cannot reserve space, the copy goes ahead as cp's would.
    if (size > 0 && ::fallocate(target_fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS)
        return system_failure(errno, name);
    const StopSignalsHeld held;
    if (const int error = copy_start(staged, target_fd, size)) return system_failure(error, name);
    if (::ftruncate(target_fd, size) != 0) return system_failure(errno, name);
    // OUT's new content is on the disk before the run tells of it.
    if (::fdatasync(target_fd) != 0) return system_failure(errno, name);
    return {};
}

void sync_folder(const std::string& folder) noexcept { sync_folder_at(AT_FDCWD, folder.c_str()); }

TemporaryFolder::~TemporaryFolder() {
    if (fd >= 0) ::close(fd);
}

std::shared_ptr<const TemporaryFolder> temporary_folder_at(const std::string& path) {
    static std::weak_ptr<const TemporaryFolder> last;
    if (std::shared_ptr<const TemporaryFolder> open = last.lock(); open && open->path == path) return open;
    auto folder = std::make_shared<TemporaryFolder>();
    folder->fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder->fd < 0) return nullptr;
    folder->path = path;
    struct statx status = {};
    folder->append_only = ::statx(folder->fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, 0, &status) == 0 &&
                          (status.stx_attributes_mask & STATX_ATTR_APPEND) != 0 &&
                          (status.stx_attributes & STATX_ATTR_APPEND) != 0;
    last = folder;
    return folder;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)),
      base_(std::move(other.base_)), hidden_(std::move(other.hidden_)),
      unnamed_(std::exchange(other.unnamed_, false)), naming_(other.naming_) {}

Outcome<void> TemporaryFile::create(const std::string& target, const std::string& name) {
    base_ = base_of(target);
    // Every name of the temporary is taken relative to its folder.
    folder_ = temporary_folder_at(folder_of(target));
    if (!folder_) return system_failure(errno, name);
    const int at = folder_->fd;
    const auto created = [&](bool unnamed, Naming naming) {
        unnamed_ = unnamed;
        naming_ = naming;
        return Outcome<void>{};
    };
    const auto failed = [&](int error) {
        close_all();
        return system_failure(error, name);
    };
    // Once /proc/self/fd has named one unnamed temporary, it names every
    // other of the process: a run over many files looks once.
    static bool proc_names_temporaries = false;
    fd_ = ::openat(at, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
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
        const int trial = ::openat(at, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        const std::string trial_name = hidden_name(base_);
        const bool linkable = trial >= 0 && ::linkat(trial, "", at, trial_name.c_str(), AT_EMPTY_PATH) == 0;
        if (linkable) ::unlinkat(at, trial_name.c_str(), 0);
        if (trial >= 0) ::close(trial);
        if (linkable) return created(true, Naming::descriptor);
        ::close(fd_);
        fd_ = -1;
    } else if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EROFS) {
        return failed(errno);
    }
    const StopSignalsHeld held;
    for (int attempt = 0; attempt < 100; ++attempt) {
        hidden_ = hidden_name(base_);
        fd_ = ::openat(at, hidden_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd_ >= 0) {
            at_stop::remove_temporary(at, hidden_.c_str());
            return created(false, Naming::proc);
        }
        if (errno != EEXIST) break;
    }
    return failed(errno);
}

void TemporaryFile::start_sync() noexcept { ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); }

Outcome<void> TemporaryFile::sync(const std::string& name) {
    if (::fsync(fd_) != 0) return system_failure(errno, name);
    return {};
}

int TemporaryFile::link_to(const std::string& name_in_folder) noexcept {
    return naming_ == Naming::proc
               ? ::linkat(AT_FDCWD, proc_path(fd_).c_str(), folder_fd(), name_in_folder.c_str(), AT_SYMLINK_FOLLOW)
               : ::linkat(fd_, "", folder_fd(), name_in_folder.c_str(), AT_EMPTY_PATH);
}

// linkat, unlike rename, cannot replace an existing file: it names only a
// file that did not exist, and fails for one that came meanwhile.
bool TemporaryFile::link_as_target() noexcept {
    // Still unnamed, it stays out of the stop handler's reach: nothing is
    // removed once OUT has its name.
    return unnamed_ && link_to(base_) == 0;
}

void TemporaryFile::unlink_target() noexcept { ::unlinkat(folder_fd(), base_.c_str(), 0); }

Outcome<void> TemporaryFile::give_name(const std::string& name) {
    if (!unnamed_) return {};
    for (int attempt = 0;; ++attempt) {
        hidden_ = hidden_name(base_);
        if (link_to(hidden_) == 0) break;
        if (errno != EEXIST || attempt == 100) return system_failure(errno, name);
    }
    unnamed_ = false;
    at_stop::remove_temporary(folder_fd(), hidden_.c_str());
    return {};
}

int TemporaryFile::close() noexcept {
    const int close_error = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    return close_error;
}

Outcome<void> TemporaryFile::rename_over_target(const std::string& name, bool sync_folder_after) {
    if (::renameat(folder_fd(), hidden_.c_str(), folder_fd(), base_.c_str()) != 0) return system_failure(errno, name);
    at_stop::keep_temporary();
    if (sync_folder_after) sync_folder_at(folder_fd(), ".");
    close_all();
    return {};
}

void TemporaryFile::remove() noexcept {
    if (!folder_) return;
    {
        const StopSignalsHeld held;
        // Only a temporary with a name is the handler's to remove: an unnamed
        // one leaves the slot to another output's.
        if (!unnamed_) {
            ::unlinkat(folder_fd(), hidden_.c_str(), 0);
            at_stop::keep_temporary();
        }
        unnamed_ = false;
    }
    close_all();
}

void TemporaryFile::close_all() noexcept {
    if (fd_ > STDERR_FILENO) ::close(fd_);
    fd_ = -1;
    folder_.reset();
    hidden_.clear();
}

} // namespace strmfix
