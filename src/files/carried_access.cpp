#include "files/carried_access.hpp"

#include "files/file_messages.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace strmfix {

namespace {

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
// Sets `none_listed` where `from` has no attribute (an access list among
// them), or its file system none at all.
Outcome<void> carry_access(const std::string& from, int to, const std::string& name, bool& none_listed) {
    const auto refused = [&](std::string text) { return refusal(FailureKind::access_not_kept, std::move(text), name); };
    std::vector<char> names;
    bool listed_none = false; // the file has no attribute, an access list among them
    none_listed = false;
    for (;;) {
        const ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP) {
                none_listed = true;
                break;
            }
            return refused(std::string(messages::cannot_read_attributes) + " " + std::strerror(errno));
        }
        if (size == 0) {
            listed_none = none_listed = true;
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

// Whether the file open as `to` holds `mode`, which it was given: the
// system clears set-ID bits that it does not let the user give.
Outcome<void> kept_mode(int to, mode_t mode, const std::string& name) {
    struct stat now = {};
    if (::fstat(to, &now) != 0) return system_failure(errno, name);
    if ((now.st_mode & 07777) != mode)
        return refusal(FailureKind::system, std::string(messages::cannot_keep_mode) + " " + octal_mode(mode), name);
    return {};
}

// An owner or group that the replacement could not be given: the message
// says which.
Failure owner_refused(int error, const struct stat& existing, const std::string& name) {
    const char* what = existing.st_uid != ::geteuid() ? messages::cannot_keep_owner : messages::cannot_keep_group;
    return {error, std::string(what) + " " + std::strerror(error), name};
}

} // namespace

mode_t new_file_mode(const struct stat& input) {
    return (S_ISREG(input.st_mode) ? input.st_mode & 0777 : 0666) & ~current_umask();
}

Outcome<CarriedAccess> CarriedAccess::carry(const std::string& from, const struct stat& existing, int to,
                                            const std::string& name, bool* write_in_place_instead) {
    const mode_t mode = existing.st_mode & 07777;
    // Given the owner and group of the file it replaces where it did not
    // get them: the group of a setgid folder, say, would let others in.
    struct stat created = {};
    if (::fstat(to, &created) != 0) return system_failure(errno, name);
    if ((created.st_uid != existing.st_uid || created.st_gid != existing.st_gid) &&
        ::fchown(to, existing.st_uid, existing.st_gid) != 0) {
        const int error = errno;
        if (write_in_place_instead != nullptr) *write_in_place_instead = error == EPERM || error == EACCES;
        return owner_refused(error, existing, name);
    }
    if (::fchmod(to, mode) != 0) return system_failure(errno, name);
    bool none_listed = false;
    if (Outcome<void> carried = carry_access(from, to, name, none_listed); !carried) return carried.failure();
    CarriedAccess access;
    access.from_ = from;
    access.mode_ = mode;
    // Given again after the last write, which clears some of it: set-ID
    // bits and attributes. A file with neither keeps what it was given,
    // which is checked now, and a run over many files saves four calls on
    // each.
    access.again_ = (mode & (S_ISUID | S_ISGID)) != 0 || !none_listed;
    if (!access.again_)
        if (Outcome<void> kept = kept_mode(to, mode, name); !kept) return kept.failure();
    return access;
}

// A write clears a file's capabilities (security.capability) and, for a
// writer without CAP_FSETID, its set-user-ID and set-group-ID bits: the mode
// and the attributes given when the replacement was made are given again
// once it holds all its data.
Outcome<void> CarriedAccess::give_again(int to, const std::string& name) const {
    if (!again_) return {};
    if (::fchmod(to, mode_) != 0) return system_failure(errno, name);
    if (Outcome<void> kept = kept_mode(to, mode_, name); !kept) return kept;
    bool none_listed = false;
    return carry_access(from_, to, name, none_listed);
}

} // namespace strmfix
