// The check walk that --check and --in-place decide by: a walk that
// writes nothing, taken on several threads at a raw regular file (the file shared
// out in stretches walked side by side, walk/stretch_walk.hpp), with the
// same result as one walk from its start.
#pragma once

#include "cli/pipeline.hpp"
#include "files/input_file.hpp"
#include "reports/file_report.hpp"
#include "walk/aref_split.hpp"
#include "walk/stream_facts.hpp"
#include "walk/walk_result.hpp"

#include <optional>

namespace strmfix {

// Walks `input` from where its descriptor stands, on up to `threads`
// threads side by side, in stretches of at least 2 MiB, several per
// thread, when it is a raw regular file large enough to share out; nothing
// otherwise (gzip, a pipe, a small file, one thread asked), for the caller
// to walk it as a stream. The repairs go to
// `report` as one walk would have told them, arrays split as `rules`
// allow; the result is how that walk ends. The descriptor's position is
// left as it was.
// With `facts`, each stretch's output is read for what it holds, and the
// stretches' facts are appended into `facts` as one reading of the whole
// output would give them.
std::optional<RunResult> check_in_stretches(const InputFile& input, unsigned threads, FileReport& report,
                                            const SplitRules& rules, StreamFacts* facts = nullptr);

// The check walk of a file: walked into `sink`, nothing written. Fills
// `report` with the repairs to make and the faults, and gives its verdict:
// sound, to repair, or in trouble (faults that the repair cannot mend). A
// raw regular file is walked in stretches on up to `threads` threads side
// by side. Arrays are split as `rules` allow.
RunResult check_walk(const InputFile& input, CheckSink& sink, FileReport& report, const SplitRules& rules,
                     unsigned threads);

} // namespace strmfix
