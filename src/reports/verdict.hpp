// What a file is found to be: the faults a walk of it shows (how the walk
// ended, what the library lacks at its start and end, counts the repair
// cannot keep).
#pragma once

#include "reports/file_report.hpp"
#include "walk/aref_split.hpp"
#include "walk/walk_result.hpp"

namespace strmfix {

// Readies `report` for a walk under `rules`: the split limit its texts
// name, and the stream's rules with the dates asked for.
void start_walk(FileReport& report, const SplitRules& rules);

// What a walk's result says of the file, copied into `report`: its format
// (`compressed`), unless the walk could not tell it (nothing read, or data
// of another format), and the arrays readers misread that --split-unsigned
// would have split.
void take_walk_result(FileReport& report, const RunResult& result, const SplitRules& rules, bool compressed);

// What a file is, from the faults and repairs in `report`: in trouble with
// any fault that is no warning; else, when its output differs from its
// input, repaired once that output is in place (`written`) or to repair
// before; else sound.
Verdict verdict_of(const FileReport& report, bool written);

// Adds what is wrong with a walk's input to `report`: how the walk ended,
// and the rest it could not check. Returns how many faults were added.
std::size_t add_input_faults(FileReport& report, const RunResult& result);

// Adds what the library lacks at its start (a HEADER record as its first
// record) and at its end (ENDLIB before the end or the zero padding), as
// warnings or as faults. An empty stream and one of zero bytes only are
// told as such; a stream cut short or with unchecked data as that alone.
void add_library_start_fault(FileReport& report, const RunResult& result, bool warning);
void add_library_end_fault(FileReport& report, const RunResult& result, bool warning);

// The faults of a walk's input as --check and --in-place tell them: what
// the library lacks at its start first, then how the walk ended, then what
// it lacks at its end. Returns whether there was any.
bool add_library_faults(FileReport& report, const RunResult& result);

// Adds the fault of COLROW counts that no split keeps, when the report
// holds any: for --check and --in-place, one fault with their number and
// the first of them; for a copy, the first one as its own message tells it.
void add_counts_lost_fault(FileReport& report, RunKind run);

// Arrays not split as their split would pass the limit: a fault for
// --check and --in-place (status 2 and a file left as it is), and the
// copy's status 1 without a further line.
void add_over_limit_fault(FileReport& report, RunKind run);

// Adds the findings of the stream's rules to `report` as warnings (and
// zero padding after ENDLIB as info), once the walk is over, and the mends
// asked for that the file needs.
void add_rule_faults(FileReport& report, const RunResult& result, const SplitRules& rules);

} // namespace strmfix
