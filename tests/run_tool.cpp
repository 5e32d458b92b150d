/*
 * Helps tests run the program as a child process and capture what it does. `TempDir` makes and
 * removes scratch directories, and `read_file`/`write_file` move bytes in and out. `run_tool`
 * builds argv and the environment, forks, and in the child wires stdin, stdout and stderr as
 * `ToolOptions` asks (file, pipe, `/dev/full`, a pseudo-terminal or closed). The child then resets
 * signals and descriptors and execs. The parent polls the terminal, pipe and a pidfd while reaping
 * the child, sends a planned signal and kills on timeout, then returns status, output and peak
 * memory.
 */
#include "run_tool.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace strmfix::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Returns the file's bytes; a file that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs in the forked child, so it uses only `write` and `_exit`: no stdio buffers copied from the
// parent are flushed and no exit handlers run. Status 127 is what a shell reports for a command it
// could not run.
[[noreturn]] void child_fail(const char* what) {
    const std::string line = std::string("run_tool child: ") + what + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(127);
}

// Appends what is ready on `fd` to `text`; closes it (and sets it to -1) at
// its end: EOF on a pipe, EIO on a terminal whose last slave descriptor is gone.
void drain(int& fd, std::string& text, bool stop_at_line_end = false) {
    char chunk[4096];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
        // With `stop_at_line_end`, the read end is closed once a newline has arrived, so later
        // writes by the program meet a pipe with no reader.
        if (!stop_at_line_end || text.find('\n') == std::string::npos) return;
    } else if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    ::close(fd);
    fd = -1;
}

} // namespace

// A non-empty `STRMFIX_UNDER_TEST` overrides the built binary; an empty one counts as unset.
std::string strmfix_program() {
    const char* chosen = std::getenv("STRMFIX_UNDER_TEST");
    return chosen != nullptr && *chosen != '\0' ? chosen : STRMFIX_BINARY;
}

// `mkdtemp` rewrites the `XXXXXX` in place in `pattern`'s buffer, which then holds the created
// path.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "strmfix-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// Gives the owner full rights on the directory first, so that a test which took them away can
// still be cleaned up. Errors are swallowed because a destructor must not throw.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

Bytes read_file(const std::filesystem::path& path) {
    const std::string text = slurp(path);
    return {text.begin(), text.end()};
}

// Truncates any existing file and throws if any write failed.
void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

ToolRun run_tool(const std::vector<std::string>& args, const ToolOptions& options) {
    // Holds the captured stdout and stderr files; they are read before return and removed with the
    // directory.
    TempDir streams;
    const std::string out_path = streams / "stdout";
    const std::string err_path = streams / "stderr";

    int pipe_fds[2] = {-1, -1};
    // `O_CLOEXEC` keeps the parent's read end out of the program. The write end survives exec
    // because the copy `dup2` makes on stdout does not inherit the flag.
    const bool stdout_piped =
        options.stdout_mode == StdoutMode::reader_quits || options.stdout_mode == StdoutMode::pipe;
    if (stdout_piped && ::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int pty_master = -1;
    int pty_slave = -1;
    if (options.terminal != Terminal::none) {
        if (::openpty(&pty_master, &pty_slave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        // Raw: the bytes arrive as the program wrote them, "\n" not made "\r\n".
        termios mode = {};
        ::tcgetattr(pty_slave, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(pty_slave, TCSANOW, &mode);
        // Sets a window size only when columns are given; rows are fixed at 24.
        if (options.terminal_columns != 0) {
            winsize size = {};
            size.ws_row = 24;
            size.ws_col = options.terminal_columns;
            ::ioctl(pty_slave, TIOCSWINSZ, &size);
        }
        ::fcntl(pty_master, F_SETFD, FD_CLOEXEC);
    }

    // `argv` points into `program` and `copies`, so both must outlive `execve`; `args` is const,
    // hence the copies.
    std::vector<char*> argv;
    std::string program = options.program.empty() ? strmfix_program() : options.program;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The environment, built before the fork: the child only calls exec.
    std::vector<std::string> environment = options.environment;
    // Inherited variables are kept unless `options.environment` sets the same name. For example,
    // an option `LANG=C` replaces the inherited LANG.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view name(*entry, std::strcspn(*entry, "="));
        const bool replaced =
            std::any_of(options.environment.begin(), options.environment.end(),
                        [&](const std::string& set) { return set.starts_with(std::string(name) + "="); });
        if (!replaced) environment.emplace_back(*entry);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Stderr goes to the caller's path, or else to the captured file; either one is truncated.
        const std::string& err_target = options.stderr_path.empty() ? err_path : options.stderr_path;
        const int err = ::open(err_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) child_fail("cannot redirect stderr");
        // A descriptor given in `stdin_fd` wins over `stdin_path`.
        if (options.stdin_fd >= 0) {
            if (::dup2(options.stdin_fd, STDIN_FILENO) < 0) child_fail("cannot redirect stdin");
        } else if (!options.stdin_path.empty()) {
            const int in = ::open(options.stdin_path.c_str(), O_RDONLY);
            if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) child_fail("cannot redirect stdin");
        }
        int out = -1;
        switch (options.stdout_mode) {
        case StdoutMode::file: out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); break;
        case StdoutMode::dev_full: out = ::open("/dev/full", O_WRONLY); break;
        case StdoutMode::pipe:
        case StdoutMode::reader_quits: out = pipe_fds[1]; break;
        // Opened without `O_TRUNC`, so bytes of an existing file beyond what the program writes
        // remain.
        case StdoutMode::path: out = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT, 0644); break;
        case StdoutMode::closed: break;
        }
        if (options.stdout_mode != StdoutMode::closed && (out < 0 || ::dup2(out, STDOUT_FILENO) < 0))
            child_fail("cannot redirect stdout");
        // The terminal is attached after the redirections above, so it replaces them on the chosen
        // streams; `Terminal::both` means stdout and stderr, not stdin.
        if (options.terminal != Terminal::none) {
            const bool on_stdin = options.terminal == Terminal::stdin_stream;
            const bool on_stdout = options.terminal == Terminal::stdout_stream || options.terminal == Terminal::both;
            const bool on_stderr = options.terminal == Terminal::stderr_stream || options.terminal == Terminal::both;
            if ((on_stdin && ::dup2(pty_slave, STDIN_FILENO) < 0) ||
                (on_stdout && ::dup2(pty_slave, STDOUT_FILENO) < 0) ||
                (on_stderr && ::dup2(pty_slave, STDERR_FILENO) < 0))
                child_fail("cannot redirect to the terminal");
            ::close(pty_slave);
        }
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) child_fail("cannot chdir");
        if (options.umask) ::umask(*options.umask);
        if (options.file_size_limit) {
            const rlimit limit = {*options.file_size_limit, *options.file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) child_fail("cannot limit the file size");
        }
        // Groups, then gid, then uid: once the uid is dropped, the process can no longer change
        // its groups or gid.
        if (options.run_as_user) {
            const auto id = *options.run_as_user;
            if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0)
                child_fail("cannot change user");
        }
        // The test process may ignore or block signals; the program starts as a
        // shell would start it: every signal at its default, none blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // SIGKILL and SIGSTOP cannot be caught or ignored, so they are already at their default.
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
        }
        // Closed last, so that no descriptor opened above lands on them.
        if (options.stdin_fd < 0 && options.stdin_path.empty() && options.terminal != Terminal::stdin_stream)
            ::close(STDIN_FILENO);
        if (options.stdout_mode == StdoutMode::closed) ::close(STDOUT_FILENO);
        if (options.stderr_closed) ::close(STDERR_FILENO);
        // Nothing else stays open, as a shell leaves it after a redirection:
        // the descriptors opened above, and any the test process holds.
        ::close_range(3, ~0U, 0);
        ::execve(argv[0], argv.data(), envp.data());
        // Reached only when `execve` fails.
        child_fail("cannot exec the program");
    }

    // The parent drops its copies of the slave and the pipe's write end. Only then does the master
    // read EIO, or the pipe EOF, once the program's copies are gone.
    if (pty_slave >= 0) ::close(pty_slave);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    int pipe_read = pipe_fds[0];
    std::string piped_text;
    std::string terminal_text;
    std::thread helper;
    // `during` runs alongside the program with its pid, and it is joined before results are built.
    if (options.during) helper = std::thread(options.during, pid);

    // Collects the terminal and the pipe while waiting for the program, sends
    // the planned signal, and kills the program once the time is up.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto start = Clock::now();
    bool exited = false;
    // A signal number of 0 means none is planned, so it counts as already sent.
    bool signal_sent = options.signal.number == 0;
    std::optional<Clock::time_point> shown_at;
    bool timed_out = false;
    int wait_status = 0;
    struct rusage usage = {};
    for (;;) {
        if (!exited) {
            // A non-blocking reap keeps the loop reading output. `usage` receives the child's
            // resource use for `max_rss_kib`.
            const pid_t got = ::wait4(pid, &wait_status, WNOHANG, &usage);
            if (got == pid) exited = true;
        }
        const auto now = Clock::now();
        if (!shown_at && terminal_text.find(options.signal.once_terminal_shows) != std::string::npos)
            shown_at = now;
        // The signal goes `after` the text first appeared on the terminal, and only to a program
        // still running.
        if (!exited && !signal_sent && shown_at && now - *shown_at >= options.signal.after) {
            ::kill(pid, options.signal.number);
            signal_sent = true;
        }
        // On timeout the program is killed, and the loop stops waiting for the terminal and pipe
        // to close. It still waits until the child is reaped.
        if (!timed_out && now - start >= options.timeout) {
            if (!exited) ::kill(pid, SIGKILL);
            timed_out = true;
        }
        // The loop keeps reading after exit until both streams close, so output written just
        // before exit is not lost.
        if (exited && (pty_master < 0 || timed_out) && (pipe_read < 0 || timed_out)) break;

        pollfd watched[3];
        nfds_t count = 0;
        if (pty_master >= 0) watched[count++] = {pty_master, POLLIN, 0};
        if (pipe_read >= 0) watched[count++] = {pipe_read, POLLIN, 0};
        // The pidfd becomes readable at exit and wakes `poll` early. Without it, the 10 ms poll
        // limit alone paces the reaping.
        if (!exited && pidfd >= 0) watched[count++] = {pidfd, POLLIN, 0};
        if (::poll(watched, count, 10) <= 0) continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (watched[i].revents == 0) continue;
            // `revents` may be only a hangup or error; `drain` then reads 0 or EIO and closes the
            // descriptor.
            if (watched[i].fd == pty_master) drain(pty_master, terminal_text);
            else if (watched[i].fd == pipe_read)
                drain(pipe_read, piped_text, options.stdout_mode == StdoutMode::reader_quits);
        }
    }
    if (helper.joinable()) helper.join();
    if (pidfd >= 0) ::close(pidfd);
    if (pty_master >= 0) ::close(pty_master);
    if (pipe_read >= 0) ::close(pipe_read);

    ToolRun run;
    run.timed_out = timed_out;
    // On Linux `ru_maxrss` is in kilobytes.
    run.max_rss_kib = usage.ru_maxrss;
    if (WIFSIGNALED(wait_status)) run.signal = WTERMSIG(wait_status);
    // A death by signal is reported as a shell would report it: 128 plus the signal number, so
    // SIGKILL gives 137.
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    // In `reader_quits` mode `out` stays empty. With `Terminal::both`, the program's output is
    // only in `terminal`.
    if (options.stdout_mode == StdoutMode::file) run.out = slurp(out_path);
    if (options.stdout_mode == StdoutMode::pipe) run.out = piped_text;
    if (options.stderr_path.empty() && !options.stderr_closed) run.err = slurp(err_path);
    run.terminal = terminal_text;
    if (options.terminal == Terminal::stdout_stream) run.out = terminal_text;
    if (options.terminal == Terminal::stderr_stream) run.err = terminal_text;
    return run;
}

} // namespace strmfix::testing
