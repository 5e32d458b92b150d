// What the file policy asks of the system about a file or a name, apart
// from the decisions that use it: whether two statuses are one file, a
// path's folder and last name, a mount point, an append-only folder, and a
// name that reaches a standard stream closed at start.
#pragma once

#include <string>

#include <sys/stat.h>

namespace strmfix {

class StandardStreams;

// Whether two statuses are those of one file: same device and inode.
inline bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder of `path` ("." for a name alone) and the name in it.
std::string folder_of(const std::string& path);
std::string base_of(const std::string& path);

// Whether `path` is where a file system or a bind-mounted file is mounted:
// such a file cannot be renamed over, only written in place.
bool is_mount_point(const std::string& path);

// The status of the open file `fd` as fstat gives it, and whether it is
// mounted where it was opened (as is_mount_point tells of its name), from
// one call. False with errno set when the status cannot be had.
bool status_of(int fd, struct stat& status, bool& mount_point);
// The same for the name `path` itself, a symbolic link not followed, as
// lstat gives it.
bool status_of_name(const std::string& path, struct stat& status, bool& mount_point);

// Whether the folder of `path` is append-only (chattr +a): a file may be
// created there, but no name removed or renamed over, so that a temporary
// could neither replace the file nor be removed.
bool in_append_only_folder(const std::string& path);

// Whether `status` is that of a standard stream that was closed when the
// program started (its placeholder), reached by a name such as /dev/stdin.
bool names_closed_stream(const struct stat& status, const StandardStreams& streams, int fd);

} // namespace strmfix
