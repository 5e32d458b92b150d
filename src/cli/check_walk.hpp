// The look that --check and --in-place decide by: a walk that writes
// nothing, taken on several threads at a raw regular file (the file shared
// out in stretches walked side by side, walk/stretch_walk.hpp), with the
// same result as one walk from its start.
#pragma once

#include "cli/pipeline.hpp"
#include "files/input_file.hpp"
#include "reports/file_report.hpp"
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

// A look at a file: walked into `sink`, nothing written. Fills `report`
// with the repairs to make and the faults, and gives its verdict: sound,
// to repair, or in trouble (faults that the repair cannot mend). A raw
// regular file is walked in up to `stretches` stretches side by side.
// Arrays are split as `rules` allow.
RunResult examine(const InputFile& input, LookSink& sink, FileReport& report, const SplitRules& rules,
                  unsigned stretches);

} // namespace strmfix
