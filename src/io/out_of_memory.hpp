// What an allocation that failed ends in, wherever it happened: the program
// holds a reserve of memory, given back by its new-handler the first time an
// allocation fails, so that the std::bad_alloc that ends the run can itself
// be allocated, the stack unwound and the failure told.
#pragma once

#include <new>

namespace strmfix {

// Takes the reserve and installs the new-handler that gives it back and
// throws std::bad_alloc. False when memory is too short even for the
// reserve; nothing is installed then.
bool hold_memory_reserve() noexcept;

// For memory that C code (malloc and the like) failed to give: fails as
// operator new would, through the new-handler.
[[noreturn]] inline void throw_out_of_memory() {
    if (const std::new_handler handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
}

} // namespace strmfix
