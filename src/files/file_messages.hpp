// The texts of what the file policy and the runs say about a file: why a
// file is left as it is, and what of a replaced file's access its
// replacement could not keep. Under the rules of io/messages.hpp: the code
// prints these constants, and each text of `every_file_message_text` is
// described in man/strmfix.1.
#pragma once

namespace strmfix::messages {

inline constexpr const char* terminal_input = "is a terminal; will not read a stream from it";
inline constexpr const char* terminal_output = "is a terminal; will not write a stream there";
// "OUT: is the same file as IN"
inline constexpr const char* same_file_as = "is the same file as";
inline constexpr const char* dangling_link = "not writing through dangling symbolic link";
inline constexpr const char* not_regular_file = "is not a regular file; left as it is";
inline constexpr const char* changed_while_read = "changed while it was read; left as it is";
inline constexpr const char* other_hard_links = "has other hard links; left as it is";
inline constexpr const char* not_in_place = "cannot be repaired in place";
inline constexpr const char* mount_point = "is a mount point; left as it is";
inline constexpr const char* append_only_folder =
    "is in an append-only folder, where it cannot be replaced; left as it is";
inline constexpr const char* backup_of_this_run = "is a backup made by this run; left as it is";
// "FILE+SUF: File exists; FILE left as it is": a backup name that cannot be taken
inline constexpr const char* left_as_it_is = "left as it is";
// A replaced file's access that its replacement could not be given:
// "cannot keep its extended attribute NAME: reason", "... access control list: reason"
inline constexpr const char* cannot_read_attributes = "cannot read its extended attributes:";
inline constexpr const char* cannot_keep_attribute = "cannot keep its extended attribute";
inline constexpr const char* cannot_read_acl = "cannot read its access control list:";
inline constexpr const char* cannot_keep_acl = "cannot keep its access control list:";
// "cannot keep its owner: reason", "cannot keep its group: reason"
inline constexpr const char* cannot_keep_owner = "cannot keep its owner:";
inline constexpr const char* cannot_keep_group = "cannot keep its group:";
// "cannot keep its mode 4755": the system cleared bits of it (set-user-ID, set-group-ID)
inline constexpr const char* cannot_keep_mode = "cannot keep its mode";

inline constexpr const char* every_file_message_text[] = {
    terminal_input, terminal_output, same_file_as, dangling_link, not_regular_file, changed_while_read,
    other_hard_links, not_in_place, mount_point, append_only_folder, backup_of_this_run, left_as_it_is,
    cannot_read_attributes, cannot_keep_attribute, cannot_read_acl, cannot_keep_acl, cannot_keep_owner,
    cannot_keep_group, cannot_keep_mode,
};

} // namespace strmfix::messages
