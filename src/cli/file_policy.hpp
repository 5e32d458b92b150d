// Which files a run may read, create, replace or refuse, in one place.
//
// The input is opened and checked first; then the output is resolved
// (links followed), checked against the input and the standard streams,
// and only then created. A regular output file is written under a
// temporary name in its own folder and put in place by rename when the run
// ends, so that a run that fails or is stopped leaves an existing file as
// it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <csignal>

#include <sys/stat.h>

namespace strmfix {

class Console;

// The name that stands for standard input as IN and standard output as OUT.
inline constexpr std::string_view standard_stream_name = "-";

// A refusal or failure of the system, told as "strmfix: NAME: WHAT".
struct FileFailure {
    std::string what; // empty: none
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
FileFailure open_input(std::string_view path, const Console& console, InputFile& input);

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

    // Ends the run with the output kept: closes it and, for a temporary,
    // gives it OUT's name, first linking the file it replaces to that name
    // followed by `backup_suffix` when one is given. Returns errno, or 0.
    int put_in_place(std::string_view backup_suffix = {});
    // Ends the run with the output dropped: a temporary is removed and an
    // existing OUT stays as it was.
    void discard() noexcept;

private:
    friend FileFailure open_output(std::string_view path, const InputFile& input, const Console& console,
                                   OutputFile& output);
    friend FileFailure open_replacement(std::string_view path, const InputFile& input, OutputFile& output);
    friend int create_replacement(OutputFile& output, const std::string& target, const struct stat* existing,
                                  const InputFile& input);
    enum class Kind : std::uint8_t { none, direct, temporary };

    int fd_ = -1;
    Kind kind_ = Kind::none;
    bool standard_output_ = false;
    std::string name_;
    std::string target_;     // the file that the temporary replaces
    std::string folder_;     // where the temporary lives
    std::string hidden_;     // the temporary's name, when it has one
    bool unnamed_ = false;   // created with O_TMPFILE: no name until put in place
};

// Resolves and opens OUT: a file, or standard output for "-" or for any
// name of the same file or pipe. Refused: the input under any name, a
// terminal, a dangling symbolic link, a closed standard output, a file the
// user may not write.
FileFailure open_output(std::string_view path, const InputFile& input, const Console& console, OutputFile& output);

// The signals that stop a run: the temporary is removed and the process
// ends by the same signal.
inline constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Holds the stop signals off for the thread while it lives: around the
// moments the temporary gets or loses a name, so that a handler sees it
// either before or after; and around starting threads, which inherit the
// mask, so that the handler always runs on the thread that owns the console.
class StopSignalsHeld {
public:
    StopSignalsHeld() noexcept;
    ~StopSignalsHeld();
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    sigset_t previous_;
};

// Opens the file that will replace the regular file `path`, already open as
// `input`, beside it, with its mode, owner and group. Refused: anything but
// a regular file, a file with other hard links, a file the user may not write.
FileFailure open_replacement(std::string_view path, const InputFile& input, OutputFile& output);

// For the handlers of the stop signals: removes the temporary of
// the output being written, with async-signal-safe calls only.
void remove_temporary_at_signal() noexcept;

} // namespace strmfix
