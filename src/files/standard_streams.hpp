// The start-up step that makes descriptors 0, 1 and 2 safe to rely on: one
// that is closed when the program starts is given a placeholder, so that no
// file of the run lands on it, and is remembered as closed.
#pragma once

namespace strmfix {

class StandardStreams {
public:
    // Takes descriptors 0, 1 and 2 as they are, holding each closed one
    // with a placeholder of its own (a name that reaches it, such as
    // /dev/stdin or /proc/self/fd/1, is then known for what it is).
    static StandardStreams secure() noexcept;

    // Whether `fd` (0, 1 or 2) was closed when the program started.
    bool closed_at_start(int fd) const noexcept { return closed_[fd]; }

private:
    bool closed_[3] = {};
};

} // namespace strmfix
