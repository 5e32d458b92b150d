// Which files a run may read, create, replace or refuse, in one place: the
// decisions, over the input as opened (input_file.hpp), the file written
// before it takes OUT's place (temporary_file.hpp) and the access that file
// carries (carried_access.hpp).
//
// The input is opened and checked first; then the output is resolved
// (links followed), checked against the input and the standard streams,
// and only then created. A regular output file is written under a
// temporary name in its own folder and put in place by rename when the run
// ends, so that a run that fails or is stopped leaves an existing file as
// it was.
#pragma once

#include "files/carried_access.hpp"
#include "files/input_file.hpp"
#include "files/outcome.hpp"
#include "files/temporary_file.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace strmfix {

class StandardStreams;

// OUT as the policy opened it: written as it stands, through a temporary
// renamed over it, or through a staging file copied into it at the end.
class OutputFile {
public:
    // Resolves and opens OUT: a file, or standard output for "-" or for any
    // name of the same file or pipe. Refused: the input under any name, a
    // terminal, a dangling symbolic link, a closed standard output, a file
    // the user may not write. A failure names OUT.
    static Outcome<OutputFile> open(std::string_view path, const InputFile& input, const StandardStreams& streams);

    // Opens the file that will replace the regular file `path`, already
    // opened from that name as `input` (open_input), beside it, with its
    // mode, owner, group, access control list and extended attributes.
    // Refused: anything but a regular file, a file with other hard links, a
    // mount point, a file the user may not write, and, with a
    // `backup_suffix`, a backup name that is taken or too long (that failure
    // names the backup).
    static Outcome<OutputFile> replacing(std::string_view path, const InputFile& input,
                                         std::string_view backup_suffix);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    ~OutputFile(); // an output not put in place is discarded

    int fd() const noexcept { return kind_ == Kind::temporary ? temporary_.fd() : fd_; }
    // As messages name it: quoted, or "standard output".
    const std::string& name() const noexcept { return name_; }
    // The stream goes to standard output: the notices must not.
    bool is_standard_output() const noexcept { return standard_output_; }

    // A temporary written under a hidden name (no O_TMPFILE): the one whose
    // name the stop handler removes, so it waits for its rename alone.
    bool named_temporary() const noexcept { return kind_ == Kind::temporary && temporary_.named(); }

    // The name of the file written, links followed: what decides whether
    // it is gzip-compressed. The name given, for a device or FIFO.
    const std::string& file_name() const noexcept { return target_; }

    // Called before the first byte is written: an existing file written in
    // place is emptied only now, once the input has given something to
    // write. A failure names OUT. Safe to call from the writing thread.
    Outcome<void> prepare_to_write();

    // An existing OUT filled from a staging file at the end, whose staging
    // file is on OUT's file system: when that runs out of room, the output
    // may move to $TMPDIR (stage_elsewhere). Read by the writing thread.
    bool may_stage_elsewhere() const noexcept { return kind_ == Kind::staged && target_fd_ >= 0 && !moved_; }
    // Moves the first `written` bytes of the staging file to a new one in
    // $TMPDIR and puts it in the old one's place, under its descriptor and
    // under `writer_fd` (another descriptor of it), the offset of both at
    // `written`; the old one's room is given back. True when done; the
    // copy into OUT at the end still needs room for OUT's new size alone.
    // Called by the writing thread.
    bool stage_elsewhere(int writer_fd, off_t written) noexcept;

    // For a temporary that replaces an existing file, once it holds all its
    // data: gives it its mode and attributes again (a write clears
    // capabilities and set-ID bits) and starts writing its data to the disk
    // without waiting. A failure discards the output.
    Outcome<void> finish_writing();
    // finish_writing, then waits until the data and the file's status are
    // on the disk (fsync), so that after a crash the name cannot stand on
    // data that never got there. A new file needs no sync: nothing that
    // existed can be lost. A failure discards the output. Outputs may be
    // prepared on threads side by side, each by one.
    Outcome<void> prepare_to_place();

    // Ends the run with the output kept: closes it and, for a temporary,
    // prepares it (prepare_to_place) and gives it OUT's name. A file
    // repaired in place is first checked to be still the one that was read,
    // and linked to its backup name when one was asked for (never replacing
    // a file of that name). The folder of a file replaced is synced after
    // the rename, or, with FolderSync::later, left to the caller to sync
    // once for many files (sync_folder of replaced_in()).
    enum class FolderSync : std::uint8_t { now, later };
    Outcome<void> put_in_place(FolderSync folder_sync = FolderSync::now);
    // The folder where put_in_place replaced an existing file; empty when it
    // replaced none.
    std::string replaced_in() const;
    // Ends the run with the output dropped: a temporary is removed and an
    // existing OUT stays as it was.
    void discard() noexcept;

private:
    OutputFile() = default;
    // direct: written as it stands; temporary: renamed over OUT at the end;
    // staged: held in an unnamed temporary, copied into OUT at the end.
    enum class Kind : std::uint8_t { none, direct, temporary, staged };

    // Creates the file that will take `target`'s place when the run ends.
    Outcome<void> create_replacement(const std::string& target, const struct stat* existing,
                                     const InputFile& input, bool* write_in_place_instead = nullptr);
    // The one check of a stream opened for writing: not the input, not a terminal.
    Outcome<void> check_stream(int fd, const struct stat& status, const InputFile& input) const;
    // Written to standard output, checked not to be the input or a terminal.
    Outcome<void> use_standard_output(const InputFile& input, const StandardStreams& streams);
    Outcome<void> copy_into_target();
    void close_all() noexcept;

    Kind kind_ = Kind::none;
    std::string name_;
    std::string target_; // the file written or replaced
    // Direct: OUT itself; staged: the unnamed temporary.
    int fd_ = -1;
    bool standard_output_ = false;
    std::atomic<bool> empty_first_{false}; // an existing file written in place, not emptied yet
    bool sync_direct_ = false;             // an existing regular file written in place: synced at the end
    // Temporary: the file renamed over OUT and, for one that replaces an
    // existing file, the access it carries, to be given again after the
    // last write, and how far it is on its way to the disk.
    TemporaryFile temporary_;
    CarriedAccess access_;
    bool finished_ = false;
    bool synced_ = false;
    // Staged: the existing OUT, written in place at the end (-1: a new OUT,
    // created then with `new_mode_`).
    int target_fd_ = -1;
    mode_t new_mode_ = 0;
    bool moved_ = false; // the staging file moved to $TMPDIR
    // A file repaired in place: its status when it was opened, the
    // descriptor it is read through, and the name of its backup.
    struct stat examined_ = {};
    int examined_fd_ = -1;
    std::string backup_;
};

} // namespace strmfix
