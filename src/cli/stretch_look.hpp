// The look that --check takes at a raw regular file on several threads:
// the file shared out in stretches walked side by side (walk/stretch_walk.hpp),
// with the same result as one walk from its start.
#pragma once

#include "cli/file_policy.hpp"
#include "walk/record_copier.hpp"

#include <optional>

namespace strmfix {

// What a look in stretches found: how the walk ended, and the first repair
// that loses counts.
struct StretchLook {
    RunResult result;
    std::optional<Repair> first_lossy;
};

// Looks at `input` from where its descriptor stands, in up to `stretches`
// stretches side by side, when it is a raw regular file large enough to
// share out; nothing otherwise (gzip, a pipe, a small file, one stretch
// asked), for the caller to walk it as a stream. The descriptor's position
// is left as it was.
std::optional<StretchLook> look_in_stretches(const InputFile& input, unsigned stretches);

} // namespace strmfix
