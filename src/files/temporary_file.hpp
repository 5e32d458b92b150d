// The files an output is written to before it takes OUT's place: a
// temporary beside OUT, created unnamed (O_TMPFILE) or under a hidden name,
// synced and renamed over OUT when the run ends; and a staging file, whose
// complete content is copied into an OUT that cannot be renamed over. A
// named temporary is the one the stop handler removes.
#pragma once

#include "files/outcome.hpp"

#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

namespace strmfix {

// A folder where temporaries are made, open (O_PATH) by its path, and
// whether it was append-only (chattr +a) when opened. The temporaries of
// the files of one folder share it while any of them lives: a run over
// many files of a folder opens it once a batch, not once a file. Every
// name of a temporary is taken relative to it, so a folder renamed or
// replaced meanwhile only makes the file's own check, as it is put in
// place, find that the name no longer holds the file that was read.
struct TemporaryFolder {
    int fd = -1;
    std::string path;
    bool append_only = false;
    TemporaryFolder() = default;
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder();
};

// The folder `path` open, the one already open when a temporary of it
// still lives; null (errno) when it cannot be opened.
std::shared_ptr<const TemporaryFolder> temporary_folder_at(const std::string& path);

// A file written in the folder of the file it will replace, and renamed
// over it once complete, so that a run that fails or is stopped leaves an
// existing file as it was. Failures name the file as the `name` given.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile() { remove(); }

    // Creates the temporary that will take `target`'s place: unnamed
    // (O_TMPFILE) where the file system allows it and the file can later be
    // given a name (through /proc/self/fd, or by its descriptor alone), else
    // under a hidden name. Decided here, before the input is read.
    Outcome<void> create(const std::string& target, const std::string& name);

    int fd() const noexcept { return fd_; }
    // Written under a hidden name (no O_TMPFILE): the one whose name the
    // stop handler removes.
    bool named() const noexcept { return !unnamed_; }
    // The folder of the file replaced, where the temporary lives, and that
    // file's name in it.
    int folder_fd() const noexcept { return folder_ ? folder_->fd : -1; }
    const std::string& base() const noexcept { return base_; }

    // Starts writing the data to the disk without waiting.
    void start_sync() noexcept;
    // Waits until the data and the file's status are on the disk (fsync).
    Outcome<void> sync(const std::string& name);

    // Gives an unnamed temporary the name of the file it is made for, where
    // no file has that name: in one step, so that it never has a hidden
    // one. False when it cannot (a file of that name came meanwhile, or the
    // temporary has a name already); give_name and rename_over_target then
    // put it in place. Once done, the file is no temporary: remove() closes
    // it and leaves it.
    bool link_as_target() noexcept;
    // Removes the name link_as_target gave, for a file that could not be
    // kept after all.
    void unlink_target() noexcept;
    // Gives an unnamed temporary a hidden name of its own; a temporary that
    // has one keeps it.
    Outcome<void> give_name(const std::string& name);
    // Closes the temporary, keeping its folder; errno, or 0: close()
    // reports the errors of file systems that write late (NFS, quotas).
    int close() noexcept;
    // Renames the named temporary over the file it replaces, then syncs the
    // folder if `sync_folder_after`. On failure the temporary is still there.
    Outcome<void> rename_over_target(const std::string& name, bool sync_folder_after);
    // Removes a temporary that has a name and closes what is open.
    void remove() noexcept;

private:
    // How an unnamed temporary gets its name: through /proc/self/fd, or by
    // its descriptor alone (linkat with AT_EMPTY_PATH, where /proc is missing).
    enum class Naming : std::uint8_t { proc, descriptor };

    void close_all() noexcept;
    // Links the unnamed temporary to `name_in_folder` in its folder; 0, or
    // -1 (errno).
    int link_to(const std::string& name_in_folder) noexcept;

    int fd_ = -1;
    std::shared_ptr<const TemporaryFolder> folder_; // target's folder, where the temporary lives
    std::string base_;     // target's name in its folder
    std::string hidden_;   // the temporary's name in its folder, when it has one
    bool unnamed_ = false; // created with O_TMPFILE: no name until put in place
    Naming naming_ = Naming::proc;
};

// Opens an unnamed file, readable and writable, to hold the output meant
// for `target` until it is complete: in `target`'s folder where the file
// system allows it, else in $TMPDIR (or /tmp), where a file made under a
// name loses it as soon as it is open. Nothing is left behind whatever
// stops the run. -1 when none can be made.
int open_staging_file(const std::string& target);

// Moves the first `size` bytes of the staging file open as `staged` to a
// new one in $TMPDIR (or /tmp), for when the file system of `target` has no
// room left for them. The new file's descriptor, or -1 (errno) when it
// cannot be made there or is on that same file system.
int stage_elsewhere(const std::string& target, int staged, off_t size);

// Puts the complete output, the `size` bytes of the staging file open as
// `staged`, into the OUT open as `target_fd`, written in place. OUT's new
// size is reserved first, so that once OUT begins to change nothing but
// the copy itself is left to fail (a crash, a device error); the stop
// signals are held off meanwhile. OUT's data is on the disk (fdatasync)
// when it returns. A failure names OUT as `name`.
Outcome<void> copy_staged(int staged, off_t size, int target_fd, const std::string& name);

// Writes a folder's entries to the disk (fsync), so that the renames made
// in it last through a crash; a folder that cannot be synced is left so.
void sync_folder(const std::string& folder) noexcept;

} // namespace strmfix
