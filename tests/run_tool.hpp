// Runs the built strmfix binary (or another program) as a user would, with its standard streams
// redirected, and collects its exit status, standard output and error.
#pragma once

#include "memory_io.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace strmfix::testing {

enum class StdoutMode {
    file,            // captured whole
    pipe,            // captured through a pipe, as `strmfix ... | cat` would see it
    closed,          // descriptor 1 closed before exec
    dev_full,        // every write fails with ENOSPC
    reader_quits,    // a pipe whose reader takes one line and closes it
    path,            // ToolOptions::stdout_path, opened for writing without truncation
};

// Standard streams that are a pseudo-terminal in raw mode; what the program
// writes there is collected into ToolRun::terminal (and into ToolRun::out or
// ToolRun::err when only that stream is on it).
enum class Terminal {
    none,
    stdout_stream,
    stderr_stream,
    both,          // standard output and standard error on one terminal
    stdin_stream,  // standard input; nothing is ever typed on it
};

struct ToolRun {
    int status = -1; // exit status, or 128 + signal
    int signal = 0;  // the signal that ended the program (WIFSIGNALED), else 0
    bool timed_out = false; // killed by run_tool after ToolOptions::timeout
    std::string out;
    std::string err;
    std::string terminal;
    long max_rss_kib = 0; // peak resident memory of the program
};

// A signal that run_tool sends to the program `after` the terminal has shown
// `once_terminal_shows` (after the start, if that is empty).
struct SignalPlan {
    int number = 0; // 0: none
    std::chrono::milliseconds after{0};
    std::string once_terminal_shows = {};
};

struct ToolOptions {
    StdoutMode stdout_mode = StdoutMode::file;
    std::string stdin_path = "/dev/null"; // empty: descriptor 0 closed before exec; a FIFO waits for its writer
    int stdin_fd = -1;                    // if set, taken as standard input instead of stdin_path
    std::string stdout_path = {};         // for StdoutMode::path
    std::string stderr_path = {};         // written to instead of being captured
    bool stderr_closed = false;           // descriptor 2 closed before exec
    Terminal terminal = Terminal::none;
    unsigned short terminal_columns = 0;  // window width of the terminal; 0 leaves it unset
    std::filesystem::path cwd = {};
    // Empty: the strmfix under test ($STRMFIX_UNDER_TEST if set, else the built one).
    std::string program = {};
    // Runs the program under this user and group id (needs root), so that
    // file modes apply to it.
    std::optional<unsigned> run_as_user = {};
    std::optional<mode_t> umask = {};
    // NAME=VALUE entries added to the program's environment (replacing any of that name).
    std::vector<std::string> environment = {};
    // RLIMIT_FSIZE of the program, as `ulimit -f` sets it; SIGXFSZ keeps its
    // default action, as under a shell.
    std::optional<unsigned long> file_size_limit = {};
    SignalPlan signal = {};
    // Called on a thread of its own while the program runs, with its process id.
    std::function<void(pid_t)> during = {};
    // The program is killed (SIGKILL) after this long, so that a program that
    // waits for ever fails its test instead of hanging the suite. Long by
    // default: the large input takes minutes under the sanitizers.
    std::chrono::milliseconds timeout{std::chrono::minutes(10)};
};

// The strmfix binary that the tests run.
std::string strmfix_program();

ToolRun run_tool(const std::vector<std::string>& args, const ToolOptions& options = {});

// A fresh temporary folder, removed with its contents at the end of a test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& bytes);

// What the tool prints for `count` repairs: a notice `colrow N ` each,
// numbered from 0.
inline std::string notices_for(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "colrow " + std::to_string(i) + " \n";
    return text;
}

} // namespace strmfix::testing
