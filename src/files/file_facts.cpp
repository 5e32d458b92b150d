/*
 * Asks the system about files and paths for the file policy. `status_of` and `status_of_name` get
 * a stat-style status and whether the file is a mount root from a single statx call, and fall back
 * to fstatat when statx is missing or leaves basic fields out. `folder_of` and `base_of` split a
 * path at its last slash. The other functions check for an append-only folder and for a name that
 * reaches a standard stream closed at start.
 */
#include "files/file_facts.hpp"

#include "files/standard_streams.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/sysmacros.h>

namespace strmfix {

namespace {

// Needs both the mask bit (the file system reports the attribute) and the attribute bit; a file
// system that does not report it counts as no mount point.
bool mount_root(const struct statx& status) {
    return (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// fstatat's status and the mount point from one statx where it gives every
// field fstatat does; the status from fstatat where statx leaves fields out
// or is missing (ENOSYS: then, as for is_mount_point, no mount point).
bool status_and_mount_root(int folder_fd, const char* path, int flags, struct stat& status, bool& mount_point) {
    struct statx got = {};
    const int result = ::statx(folder_fd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &got);
    // The status is filled from statx only when every basic field came back; otherwise fstatat
    // supplies it.
    if (result == 0 && (got.stx_mask & STATX_BASIC_STATS) == STATX_BASIC_STATS) {
        status = {};
        status.st_dev = makedev(got.stx_dev_major, got.stx_dev_minor);
        status.st_ino = got.stx_ino;
        status.st_mode = got.stx_mode;
        status.st_nlink = got.stx_nlink;
        status.st_uid = got.stx_uid;
        status.st_gid = got.stx_gid;
        status.st_rdev = makedev(got.stx_rdev_major, got.stx_rdev_minor);
        status.st_size = static_cast<off_t>(got.stx_size);
        status.st_blksize = static_cast<blksize_t>(got.stx_blksize);
        status.st_blocks = static_cast<blkcnt_t>(got.stx_blocks);
        status.st_atim = {got.stx_atime.tv_sec, got.stx_atime.tv_nsec};
        status.st_mtim = {got.stx_mtime.tv_sec, got.stx_mtime.tv_nsec};
        status.st_ctim = {got.stx_ctime.tv_sec, got.stx_ctime.tv_nsec};
        mount_point = mount_root(got);
        return true;
    }
    // Any statx error but ENOSYS is returned as is, with errno set; a statx that succeeded without
    // every field still decides the mount point.
    if (result != 0 && errno != ENOSYS) return false;
    mount_point = result == 0 && mount_root(got);
    return ::fstatat(folder_fd, path, &status, flags) == 0;
}

} // namespace

// For "a/b/c" this gives "a/b", for "c" it gives ".", and for "/c" it gives "/".
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // For "a/b/c" this gives "c"; a path ending in a slash gives "".
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_mount_point(const std::string& path) {
    struct statx status = {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &status) != 0) return false;
    return mount_root(status);
}

bool status_of(int fd, struct stat& status, bool& mount_point) {
    // An empty path with AT_EMPTY_PATH makes statx and fstatat describe `fd` itself.
    return status_and_mount_root(fd, "", AT_EMPTY_PATH, status, mount_point);
}

bool status_of_name(const std::string& path, struct stat& status, bool& mount_point) {
    return status_and_mount_root(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, status, mount_point);
}

bool in_append_only_folder(const std::string& path) {
    struct statx status = {};
    // A folder whose status cannot be had counts as not append-only.
    if (::statx(AT_FDCWD, folder_of(path).c_str(), AT_STATX_SYNC_AS_STAT, 0, &status) != 0) return false;
    return (status.stx_attributes_mask & STATX_ATTR_APPEND) != 0 && (status.stx_attributes & STATX_ATTR_APPEND) != 0;
}

bool names_closed_stream(const struct stat& status, const StandardStreams& streams, int fd) {
    struct stat standard = {};
    return streams.closed_at_start(fd) && ::fstat(fd, &standard) == 0 && same_file(status, standard);
}

} // namespace strmfix
