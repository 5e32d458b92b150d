// Preloaded into the tool by the tests: open and openat refuse O_TMPFILE
// with EOPNOTSUPP, as a file system without unnamed files does (FUSE, NFS),
// so that the tool makes its temporary under a hidden name. Every other
// open goes through to the C library.
#include <cerrno>
#include <cstdarg>

#include <dlfcn.h>
#include <fcntl.h>

namespace {

using OpenFunction = int (*)(const char*, int, ...);
using OpenAtFunction = int (*)(int, const char*, int, ...);

bool asks_for_unnamed_file(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

// The mode argument, present when the file may be created.
mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || asks_for_unnamed_file(flags) ? va_arg(args, mode_t) : 0;
}

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (asks_for_unnamed_file(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static const OpenFunction real = next<OpenFunction>("open");
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (asks_for_unnamed_file(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static const OpenFunction real = next<OpenFunction>("open64");
    return real(path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (asks_for_unnamed_file(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static const OpenAtFunction real = next<OpenAtFunction>("openat");
    return real(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (asks_for_unnamed_file(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static const OpenAtFunction real = next<OpenAtFunction>("openat64");
    return real(folder, path, flags, mode);
}

} // extern "C"
