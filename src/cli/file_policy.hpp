// Which files a run may read, create, replace or refuse, in one place.
//
// The input is opened and checked first; then the output is resolved
// (links followed), checked against the input and the standard streams,
// and only then created. A regular output file is written under a
// temporary name in its own folder and put in place by rename when the run
// ends, so that a run that fails or is stopped leaves an existing file as
// it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace strmfix {

class StandardStreams;

// The name that stands for standard input as IN and standard output as OUT.
inline constexpr std::string_view standard_stream_name = "-";

// A refusal or failure of the system, told as "strmfix: NAME: WHAT".
struct FileFailure {
    std::string what; // empty: none
    // The file it concerns, as messages name it, when that is not the one
    // being opened or written (a backup); empty otherwise.
    std::string file = {};
    explicit operator bool() const noexcept { return !what.empty(); }
};

struct InputFile {
    int fd = -1;
    std::string name; // as messages name it: quoted, or "standard input"
    struct stat status = {};
    bool is_standard = false;
    ~InputFile();
};

// Opens IN: a file, or standard input for "-". Refused: a directory, a
// terminal, and a standard input that was closed when the program started.
// With `regular_only` (a file to repair in place), anything but a regular
// file is refused from its status before a byte is read, and a FIFO is
// opened without waiting for a writer.
FileFailure open_input(std::string_view path, const StandardStreams& streams, InputFile& input, bool regular_only = false);

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile(); // an output not put in place is discarded
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int fd() const noexcept { return fd_; }
    // As messages name it: quoted, or "standard output".
    const std::string& name() const noexcept { return name_; }
    // The stream goes to standard output: the notices must not.
    bool is_standard_output() const noexcept { return standard_output_; }

    // The name of the file written, links followed: what decides whether
    // it is gzip-compressed. The name given, for a device or FIFO.
    const std::string& file_name() const noexcept { return target_; }

    // Called before the first byte is written: an existing file written in
    // place is emptied only now, once the input has given something to
    // write. Returns errno, or 0. Safe to call from the writing thread.
    int prepare_to_write() noexcept;

    // Ends the run with the output kept: closes it and, for a temporary,
    // gives it OUT's name. A file repaired in place is first checked to be
    // still the one that was read, and linked to its backup name when one
    // was asked for (never replacing a file of that name).
    FileFailure put_in_place();
    // Ends the run with the output dropped: a temporary is removed and an
    // existing OUT stays as it was.
    void discard() noexcept;

private:
    friend FileFailure open_output(std::string_view path, const InputFile& input, const StandardStreams& streams,
                                   OutputFile& output);
    friend FileFailure open_replacement(std::string_view path, const InputFile& input,
                                        std::string_view backup_suffix, OutputFile& output);
    friend struct Replacement;
    enum class Kind : std::uint8_t { none, direct, temporary };
    // How an unnamed temporary gets its name: through /proc/self/fd, or by
    // its descriptor alone (linkat with AT_EMPTY_PATH, where /proc is missing).
    enum class Naming : std::uint8_t { proc, descriptor };

    int name_temporary();
    void remove_temporary() noexcept;

    int fd_ = -1;
    Kind kind_ = Kind::none;
    bool standard_output_ = false;
    std::atomic<bool> empty_first_{false}; // an existing file written in place, not emptied yet
    std::string name_;
    std::string target_;     // the file written or replaced
    std::string folder_;     // where the temporary lives
    std::string hidden_;     // the temporary's name, when it has one
    bool unnamed_ = false;   // created with O_TMPFILE: no name until put in place
    Naming naming_ = Naming::proc;
    // A file repaired in place: its status when it was opened, the
    // descriptor it is read through, and the name of its backup.
    struct stat examined_ = {};
    int examined_fd_ = -1;
    std::string backup_;
};

// Resolves and opens OUT: a file, or standard output for "-" or for any
// name of the same file or pipe. Refused: the input under any name, a
// terminal, a dangling symbolic link, a closed standard output, a file the
// user may not write.
FileFailure open_output(std::string_view path, const InputFile& input, const StandardStreams& streams, OutputFile& output);

// Opens the file that will replace the regular file `path`, already open as
// `input`, beside it, with its mode, owner, group, access control list and
// extended attributes. Refused: anything but a regular file, a file with
// other hard links, a mount point, a file the user may not write, and, with
// a `backup_suffix`, a backup name that is taken or too long.
FileFailure open_replacement(std::string_view path, const InputFile& input, std::string_view backup_suffix,
                             OutputFile& output);

} // namespace strmfix
