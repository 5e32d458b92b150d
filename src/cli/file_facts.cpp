/*
 * Helpers that split a path into its folder and last name and check a file's attributes. statx
 * tells whether a path is a mount root and whether a folder is append-only, and fstat matches a
 * status against a standard stream that was closed at start.
 */
#include "cli/file_facts.hpp"

#include "cli/standard_streams.hpp"

#include <fcntl.h>

namespace strmfix {

// For example, "a/b" gives "a", "/x" gives "/", and "x" gives ".".
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// For example, "a/b" gives "b", and "a/" gives an empty name.
std::string base_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_mount_point(const std::string& path) {
    struct statx status = {};
    // A failed statx counts as no mount point; the attribute counts only where the mask says the
    // file system reports it.
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &status) != 0) return false;
    return (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

bool in_append_only_folder(const std::string& path) {
    struct statx status = {};
    // Only the folder's attribute is read, not the file's own.
    if (::statx(AT_FDCWD, folder_of(path).c_str(), AT_STATX_SYNC_AS_STAT, 0, &status) != 0) return false;
    return (status.stx_attributes_mask & STATX_ATTR_APPEND) != 0 && (status.stx_attributes & STATX_ATTR_APPEND) != 0;
}

bool names_closed_stream(const struct stat& status, const StandardStreams& streams, int fd) {
    struct stat standard = {};
    return streams.closed_at_start(fd) && ::fstat(fd, &standard) == 0 && same_file(status, standard);
}

} // namespace strmfix
