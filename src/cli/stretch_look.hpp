// The look that --check takes at a raw regular file on several threads:
// the file shared out in stretches walked side by side (walk/stretch_walk.hpp),
// with the same result as one walk from its start.
#pragma once

#include "reports/file_report.hpp"
#include "files/input_file.hpp"
#include "walk/aref_split.hpp"
#include "walk/walk_result.hpp"

#include <optional>

namespace strmfix {

// Looks at `input` from where its descriptor stands, on up to `stretches`
// threads side by side, in stretches of at least 2 MiB, several per
// thread, when it is a raw regular file large enough to share out; nothing otherwise (gzip, a pipe, a small file, one stretch
// asked), for the caller to walk it as a stream. The repairs go to
// `report` as one walk would have told them, arrays split as `rules`
// allow; the result is how that walk ends. The descriptor's position is
// left as it was.
std::optional<RunResult> look_in_stretches(const InputFile& input, unsigned stretches, FileReport& report,
                                           const SplitRules& rules);

} // namespace strmfix
