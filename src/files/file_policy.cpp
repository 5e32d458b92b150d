#include "files/file_policy.hpp"

#include "files/file_facts.hpp"
#include "files/file_messages.hpp"
#include "files/standard_streams.hpp"
#include "files/stop_signals.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace strmfix {

namespace {

// Two names of one character device (/dev/null twice) are not one file
// being rewritten; two of one regular file, disk or FIFO are.
bool same_storage(const struct stat& a, const struct stat& b) noexcept {
    return same_file(a, b) && !S_ISCHR(a.st_mode);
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

// A backup name that cannot be taken: the message names the backup, and
// says that the file it was for is left as it is.
Failure backup_refused(int error, const std::string& backup, const std::string& name) {
    return refusal(FailureKind::backup_name_taken,
                   std::string(std::strerror(error)) + "; " + name + " " + messages::left_as_it_is, quote_name(backup));
}

// An output that would overwrite the input it is read from.
Failure same_file_as_input(const std::string& name, const InputFile& input) {
    return refusal(FailureKind::same_file, std::string(messages::same_file_as) + " " + input.name, name);
}

} // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept
    : kind_(std::exchange(other.kind_, Kind::none)), name_(std::move(other.name_)),
      target_(std::move(other.target_)), fd_(std::exchange(other.fd_, -1)),
      standard_output_(other.standard_output_), empty_first_(other.empty_first_.load()),
      sync_direct_(other.sync_direct_),
      temporary_(std::move(other.temporary_)), access_(std::move(other.access_)), finished_(other.finished_),
      synced_(other.synced_), target_fd_(std::exchange(other.target_fd_, -1)), new_mode_(other.new_mode_),
      moved_(other.moved_), examined_(other.examined_), examined_fd_(other.examined_fd_),
      backup_(std::move(other.backup_)) {}

OutputFile::~OutputFile() { discard(); }

void OutputFile::close_all() noexcept {
    for (int* fd : {&fd_, &target_fd_}) {
        if (*fd > STDERR_FILENO) ::close(*fd);
        *fd = -1;
    }
}

void OutputFile::discard() noexcept {
    if (kind_ == Kind::none) return;
    if (kind_ == Kind::temporary) temporary_.remove();
    close_all();
    kind_ = Kind::none;
}

Outcome<void> OutputFile::prepare_to_write() {
    if (!empty_first_.load(std::memory_order_acquire)) return {};
    if (::ftruncate(fd_, 0) != 0) return system_failure(errno, name_);
    empty_first_.store(false, std::memory_order_release);
    return {};
}

bool OutputFile::stage_elsewhere(int writer_fd, off_t written) noexcept {
    if (!may_stage_elsewhere()) return false;
    moved_ = true;
    const int moved = strmfix::stage_elsewhere(target_, fd_, written);
    if (moved < 0) return false;
    // Both descriptors of the old file now name the new one; the old one,
    // unnamed, goes with its last descriptor.
    const bool taken = ::dup3(moved, fd_, O_CLOEXEC) >= 0 && ::dup3(moved, writer_fd, O_CLOEXEC) >= 0;
    ::close(moved);
    return taken;
}

// Puts the complete output, held in its temporary, into the OUT written in
// place (created now when it is new).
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
    return copy_staged(fd_, staged.st_size, target_fd_, name_);
}

Outcome<void> OutputFile::finish_writing() {
    if (kind_ != Kind::temporary || !access_.carried() || finished_) return {};
    finished_ = true;
    if (Outcome<void> kept = access_.give_again(temporary_.fd(), name_); !kept) {
        discard();
        return kept;
    }
    // Not waited for: the sync before the rename then finds the data on its way.
    temporary_.start_sync();
    return {};
}

Outcome<void> OutputFile::prepare_to_place() {
    if (Outcome<void> finished = finish_writing(); !finished) return finished;
    if (kind_ != Kind::temporary || !access_.carried() || synced_) return {};
    synced_ = true;
    Outcome<void> synced = temporary_.sync(name_);
    if (!synced) discard();
    return synced;
}

std::string OutputFile::replaced_in() const { return access_.carried() ? folder_of(target_) : std::string(); }

Outcome<void> OutputFile::put_in_place(FolderSync folder_sync) {
    if (kind_ == Kind::none) return {};
    if (kind_ == Kind::direct) {
        kind_ = Kind::none;
        // A run that wrote nothing but succeeded (an empty input) leaves an
        // empty file, as cp does.
        Outcome<void> prepared = prepare_to_write();
        // An existing file written in place has its data on the disk
        // before the run tells of it.
        if (prepared && sync_direct_ && ::fdatasync(fd_) != 0) prepared = system_failure(errno, name_);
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
    // A new OUT takes its name in one step: no hidden name is ever seen.
    if (!access_.carried() && temporary_.link_as_target()) {
        const int close_error = temporary_.close();
        kind_ = Kind::none;
        if (close_error != 0) temporary_.unlink_target();
        temporary_.remove();
        if (close_error != 0) return system_failure(close_error, name_);
        return {};
    }
    if (Outcome<void> named = temporary_.give_name(name_); !named) {
        discard();
        return named;
    }
    const int close_error = temporary_.close();
    kind_ = Kind::none;
    const auto dropped = [&](Failure why) {
        temporary_.remove();
        return why;
    };
    if (close_error != 0) return dropped(system_failure(close_error, name_));
    // The file replaced, in its folder.
    const int folder_fd = temporary_.folder_fd();
    const std::string& base = temporary_.base();
    if (examined_fd_ >= 0 && !unchanged(examined_fd_, folder_fd, base, examined_))
        return dropped(refusal(FailureKind::changed_while_read, messages::changed_while_read, name_));
    const std::string backup_base = base_of(backup_);
    if (!backup_.empty()) {
        // The original keeps its inode under the backup name; a file of
        // that name, another run's backup among them, is never replaced.
        if (::linkat(folder_fd, base.c_str(), folder_fd, backup_base.c_str(), 0) != 0)
            return dropped(backup_refused(errno, backup_, name_));
        struct stat backup = {};
        if (::fstatat(folder_fd, backup_base.c_str(), &backup, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_file(backup, examined_)) {
            ::unlinkat(folder_fd, backup_base.c_str(), 0);
            return dropped(refusal(FailureKind::changed_while_read, messages::changed_while_read, name_));
        }
    }
    const bool sync_folder_after = access_.carried() && folder_sync == FolderSync::now;
    if (Outcome<void> renamed = temporary_.rename_over_target(name_, sync_folder_after); !renamed) {
        if (!backup_.empty()) ::unlinkat(folder_fd, backup_base.c_str(), 0);
        return dropped(renamed.failure());
    }
    return {};
}

// A new file gets the input's permission bits less the umask, as cp gives
// them; one that replaces `existing` gets its mode, owner and group, its
// access control list and extended attributes. A failure to create the
// file in the folder or to give it the owner sets `write_in_place_instead`:
// the existing file can still be written where it lies.
Outcome<void> OutputFile::create_replacement(const std::string& target, const struct stat* existing,
                                             const InputFile& input, bool* write_in_place_instead) {
    target_ = target;
    if (Outcome<void> created = temporary_.create(target, name_); !created) {
        const int error = created.failure().error;
        if (write_in_place_instead != nullptr)
            *write_in_place_instead = error == EACCES || error == EPERM || error == EROFS;
        return created;
    }
    kind_ = Kind::temporary;
    const auto failed = [&](Failure why) {
        discard();
        return why;
    };
    if (existing == nullptr) {
        if (::fchmod(temporary_.fd(), new_file_mode(input.status)) != 0) return failed(system_failure(errno, name_));
        return {};
    }
    Outcome<CarriedAccess> carried =
        CarriedAccess::carry(target, *existing, temporary_.fd(), name_, write_in_place_instead);
    if (!carried) return failed(carried.failure());
    access_ = *carried;
    return {};
}

// Checks a stream opened for writing, `status` its status: not the input,
// and not a terminal.
Outcome<void> OutputFile::check_stream(int fd, const struct stat& status, const InputFile& input) const {
    if (same_storage(status, input.status)) return same_file_as_input(name_, input);
    if (::isatty(fd) == 1) return refusal(FailureKind::terminal, messages::terminal_output, name_);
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
            if (followed.failure().error == ENOENT)
                return refusal(FailureKind::dangling_link, messages::dangling_link, output.name_);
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
        output.new_mode_ = new_file_mode(input.status);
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
    output.sync_direct_ = true;
    return output;
}

Outcome<OutputFile> OutputFile::replacing(std::string_view path, const InputFile& input,
                                          std::string_view backup_suffix) {
    OutputFile output;
    output.name_ = quote_name(path);
    const auto failed = [&](int error) { return system_failure(error, output.name_); };
    const auto refused = [&](FailureKind kind, const char* why) { return refusal(kind, why, output.name_); };
    std::string target(path);
    struct stat status = input.status;
    bool mount_point = false;
    // A file opened by its own name has that name's status, checked as it
    // was opened (a regular file, one link, no mount point); a change of
    // the name since shows when the file is put in place.
    if (!input.named_directly && !status_of_name(target, status, mount_point)) return failed(errno);
    if (S_ISLNK(status.st_mode)) {
        if (Outcome<void> followed = follow_link(target, status, output.name_); !followed) return followed.failure();
        mount_point = is_mount_point(target);
    }
    if (!S_ISREG(status.st_mode)) return refused(FailureKind::not_regular_file, messages::not_regular_file);
    if (!same_file(status, input.status)) return refused(FailureKind::changed_while_read, messages::changed_while_read);
    // Replacing the file would split its links from it.
    if (status.st_nlink > 1) return refused(FailureKind::hard_links, messages::other_hard_links);
    if (mount_point) return refused(FailureKind::mount_point, messages::mount_point);
    // The folder, open for the temporaries of all its files that wait.
    const std::shared_ptr<const TemporaryFolder> folder = temporary_folder_at(folder_of(target));
    if (folder && folder->append_only) return refused(FailureKind::system, messages::append_only_folder);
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
