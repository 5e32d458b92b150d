#include "files/stop_signals.hpp"

#include "io/file_io.hpp"

#include <atomic>
#include <climits>
#include <cstring>

#include <unistd.h>

namespace strmfix {

namespace {

// The slots the handler reads: set while a run is under way.
char temporary_name[NAME_MAX + 1];
std::atomic<int> temporary_folder{-1};
std::atomic<bool> temporary_set{false};
std::atomic<const FlushedAtStop*> text_to_flush{nullptr};
std::atomic<int> progress_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<const FlushedAtStop*>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

extern "C" void stop_at_signal(int sig) {
    const int erase_fd = progress_fd.load();
    if (erase_fd >= 0)
        (void)write_all(erase_fd, reinterpret_cast<const std::byte*>(progress_erase), sizeof progress_erase - 1);
    if (const FlushedAtStop* text = text_to_flush.load()) text->flush_at_signal();
    if (temporary_set.load()) ::unlinkat(temporary_folder.load(), temporary_name, 0);
    ::signal(sig, SIG_DFL);
    ::raise(sig); // delivered as the handler returns
}

// Calls `each` with every stop signal: the listed ones and the real-time
// signals that the C library leaves to programs.
template <class Each>
void for_each_stop_signal(Each each) {
    for (const int sig : stop_signals) each(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) each(sig);
}

sigset_t stop_signal_set() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for_each_stop_signal([&](int sig) { sigaddset(&set, sig); });
    return set;
}

} // namespace

void catch_stop_signals() noexcept {
    const sigset_t all = stop_signal_set();
    for_each_stop_signal([&](int sig) {
        struct sigaction action = {};
        if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) return;
        action = {};
        action.sa_handler = stop_at_signal;
        action.sa_mask = all;
        ::sigaction(sig, &action, nullptr);
    });
}

namespace {

// How many holds the thread has taken and not yet let go.
thread_local unsigned holds = 0;

} // namespace

StopSignalsHeld::StopSignalsHeld() noexcept : outermost_(holds++ == 0) {
    static const sigset_t stop = stop_signal_set();
    if (outermost_) ::pthread_sigmask(SIG_BLOCK, &stop, &previous_);
}

StopSignalsHeld::~StopSignalsHeld() {
    --holds;
    if (outermost_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

namespace at_stop {

void remove_temporary(int folder_fd, const char* name) noexcept {
    const std::size_t length = std::strlen(name);
    if (length >= sizeof temporary_name) return;
    std::memcpy(temporary_name, name, length + 1);
    temporary_folder.store(folder_fd);
    temporary_set.store(true);
}

void keep_temporary() noexcept { temporary_set.store(false); }

void flush_text(const FlushedAtStop* text) noexcept { text_to_flush.store(text); }

void erase_progress_on(int fd) noexcept { progress_fd.store(fd); }

} // namespace at_stop

} // namespace strmfix
