// A shared object planted where a program that looked for modules by name
// or by a relative path would find it: its constructor creates the file
// named by $PLANTED_MODULE_MARKER, so that a test sees whether anything
// loaded it.
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void leave_marker() {
    const char* marker = std::getenv("PLANTED_MODULE_MARKER");
    if (marker != nullptr) ::close(::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}

} // namespace
