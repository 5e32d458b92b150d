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

// Whether a file owned by `status`'s owner and group needs an fchown to
// match them: the process's effective IDs never change, so they are read once.
bool owned_by_someone_else(const struct stat& status) {
    static const uid_t user = ::geteuid();
    static const gid_t group = ::getegid();
    return status.st_uid != user || status.st_gid != group;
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
      name_(std::move(other.name_)), target_(std::move(other.target_)), folder_(std::move(other.folder_)),
      hidden_(std::move(other.hidden_)), unnamed_(std::exchange(other.unnamed_, false)), naming_(other.naming_),
      examined_(other.examined_), examined_fd_(other.examined_fd_), backup_(std::move(other.backup_)),
      mode_(other.mode_), replaces_(other.replaces_), finished_(other.finished_), synced_(other.synced_) {}

OutputFile::~OutputFile() { discard(); }

void OutputFile::remove_temporary() noexcept {
    const StopSignalsHeld held;
    // Only a temporary with a name is the handler's to remove: an unnamed
    // one leaves the slot to another output's.
    if (!unnamed_) {
        ::unlink(hidden_.c_str());
        at_stop::keep_temporary();
    }
    unnamed_ = false;
}

void OutputFile::discard() noexcept {
    if (kind_ == Kind::none) return;
    if (kind_ == Kind::temporary) remove_temporary();
    if (fd_ > STDERR_FILENO) ::close(fd_);
    fd_ = -1;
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
        hidden_ = hidden_name(folder_, target_);
        const int linked = naming_ == Naming::proc
                               ? ::linkat(AT_FDCWD, proc_path(fd_).c_str(), AT_FDCWD, hidden_.c_str(),
                                          AT_SYMLINK_FOLLOW)
                               : ::linkat(fd_, "", AT_FDCWD, hidden_.c_str(), AT_EMPTY_PATH);
        if (linked == 0) break;
        if (errno != EEXIST || attempt == 100) return system_failure(errno, name_);
    }
    unnamed_ = false;
    at_stop::remove_temporary(hidden_.c_str());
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

void sync_folder(const std::string& folder) noexcept {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // The rename is made; a folder that cannot be synced (a file system that
    // does not sync folders) leaves, after a crash, the file as it was or
    // repaired, never half-written.
    (void)::fsync(fd);
    ::close(fd);
}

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
        ::unlink(hidden_.c_str());
        at_stop::keep_temporary();
        return why;
    };
    if (close_error != 0) return dropped(system_failure(close_error, name_));
    if (examined_fd_ >= 0 && !unchanged(examined_fd_, target_, examined_))
        return dropped(refusal(messages::changed_while_read, name_));
    if (!backup_.empty()) {
        // The original keeps its inode under the backup name; a file of
        // that name, another run's backup among them, is never replaced.
        if (::link(target_.c_str(), backup_.c_str()) != 0) return dropped(backup_refused(errno, backup_, name_));
        struct stat backup = {};
        if (::lstat(backup_.c_str(), &backup) != 0 || !same_file(backup, examined_)) {
            ::unlink(backup_.c_str());
            return dropped(refusal(messages::changed_while_read, name_));
        }
    }
    if (::rename(hidden_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        if (!backup_.empty()) ::unlink(backup_.c_str());
        return dropped(system_failure(error, name_));
    }
    at_stop::keep_temporary();
    if (replaces_ && folder_sync == FolderSync::now) sync_folder(folder_);
    return {};
}

// Creates the temporary in `folder_`: unnamed (O_TMPFILE) where the file
// system allows it and the file can later be given a name (through
// /proc/self/fd, or by its descriptor alone), else under a hidden name.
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
    fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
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
        const int trial = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        const std::string trial_name = hidden_name(folder_, target_);
        const bool linkable = trial >= 0 && ::linkat(trial, "", AT_FDCWD, trial_name.c_str(), AT_EMPTY_PATH) == 0;
        if (linkable) ::unlink(trial_name.c_str());
        if (trial >= 0) ::close(trial);
        if (linkable) return created(true, Naming::descriptor);
        ::close(fd_);
        fd_ = -1;
    } else if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EROFS) {
        return system_failure(errno, name_);
    }
    const StopSignalsHeld held;
    for (int attempt = 0; attempt < 100; ++attempt) {
        hidden_ = hidden_name(folder_, target_);
        fd_ = ::open(hidden_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd_ >= 0) {
            at_stop::remove_temporary(hidden_.c_str());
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
    folder_ = folder_of(target);
    target_ = target;
    if (Outcome<void> created = create_temporary(); !created) {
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
        mode = (S_ISREG(input.status.st_mode) ? input.status.st_mode & 0777 : 0666) & ~current_umask();
    } else {
        mode = existing->st_mode & 07777;
        if (owned_by_someone_else(*existing) && ::fchown(fd_, existing->st_uid, existing->st_gid) != 0) {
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

    if (replace) {
        bool write_in_place_instead = false;
        Outcome<void> created =
            output.create_replacement(target, exists ? &status : nullptr, input, &write_in_place_instead);
        if (created) return output;
        // A folder where no file may be created, or an owner that a new file
        // could not keep: the existing file is written in place.
        if (!exists || !write_in_place_instead) return created.failure();
    }

    // Written in place: another hard link, a mount point, a folder closed to
    // new files, a device or FIFO.
    output.fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (output.fd_ < 0) return failed(errno);
    output.kind_ = Kind::direct;
    struct stat opened = {};
    if (::fstat(output.fd_, &opened) != 0) return failed(errno);
    if (Outcome<void> checked = output.check_stream(output.fd_, opened, input); !checked) return checked.failure();
    // Emptied only when the first byte is written: an input that turns out
    // unreadable leaves it as it was.
    output.empty_first_ = S_ISREG(opened.st_mode);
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
