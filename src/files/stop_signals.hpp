// What happens when a signal stops a run, in one place:
// the handler, the mask that holds the signals off around the moments a
// temporary file gets or loses a name, and what the handler may reach (the
// temporary to remove, the notices to flush, the progress line to erase),
// each kept where an async-signal-safe call can read it.
#pragma once

#include <csignal>

namespace strmfix {

// Buffered text that a stop handler writes out without touching its state:
// the console's notices, which live above this layer.
class FlushedAtStop {
public:
    virtual void flush_at_signal() const noexcept = 0;

protected:
    ~FlushedAtStop() = default;
};

// The sequence that erases the progress line: back to column 0, and clear
// to the end of the line. The handler writes it; so does the line itself.
inline constexpr char progress_erase[] = "\r\x1b[K";

// The signals that stop a run: the temporary is removed, what the user saw
// is tidied, and the process ends by the same signal so that the shell and
// make see it. They are every signal whose default action ends the process
// (these, and the real-time signals), but for SIGPIPE and SIGXFSZ, which
// the program ignores so that a write fails with a reason instead, and
// those that tell of a fault of the program itself (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS), left to their default action
// and to the sanitizers: a crash.
inline constexpr int stop_signals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1,  SIGUSR2, SIGALRM,
                                       SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR, SIGSTKFLT};

// Installs the handler for each stop signal that is not ignored: one
// ignored by whoever started the tool (nohup, a background job) stays so.
void catch_stop_signals() noexcept;

// Holds the stop signals off for the thread while it lives: around the
// moments the temporary gets or loses a name, so that a handler sees it
// either before or after; and around starting threads, which inherit the
// mask, so that the handler always runs on the thread that owns the console.
// A hold taken inside another on the same thread changes no mask: the outer
// one already holds them, and a run over many files makes two calls fewer
// for each file it puts in place.
class StopSignalsHeld {
public:
    StopSignalsHeld() noexcept;
    ~StopSignalsHeld();
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    sigset_t previous_;
    bool outermost_;
};

// What the handler does, slot by slot; each is set and cleared by the one
// owner of the thing it names.
namespace at_stop {

// The temporary file being written, named in the folder open as
// `folder_fd`, removed by the handler; a name too long for a folder entry
// is not kept (the file is then left).
void remove_temporary(int folder_fd, const char* name) noexcept;
void keep_temporary() noexcept;

// The buffered notices, written out by the handler; null: none.
void flush_text(const FlushedAtStop* text) noexcept;

// The terminal where the progress line is drawn, erased by the handler;
// -1: none drawn.
void erase_progress_on(int fd) noexcept;

} // namespace at_stop

} // namespace strmfix
