#include "io/out_of_memory.hpp"

#include <atomic>
#include <cstdlib>

namespace strmfix {

namespace {

// Enough for the exception, the unwinding and the message that follow a
// failed allocation, whatever libstdc++'s own emergency pool holds (it is
// empty when memory was short as the program started).
constexpr std::size_t reserve_size = 64 * 1024;

std::atomic<void*> reserve{nullptr};

// Any thread may run out: the reserve is given back once, by whichever
// does first; the allocation then fails all the same, so that the run ends
// as soon as memory does.
void give_back_and_fail() {
    std::free(reserve.exchange(nullptr));
    throw std::bad_alloc();
}

} // namespace

bool hold_memory_reserve() noexcept {
    void* const taken = std::malloc(reserve_size);
    if (taken == nullptr) return false;
    std::free(reserve.exchange(taken));
    std::set_new_handler(give_back_and_fail);
    return true;
}

} // namespace strmfix
