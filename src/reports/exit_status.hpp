// The exit statuses, named once, and how a run's verdicts decide them.
#pragma once

#include "reports/file_report.hpp"

namespace strmfix::exit_status {

inline constexpr int success = 0;
// A copy or --in-place that failed, wrong arguments to a copy; --check:
// some files need repair.
inline constexpr int failure = 1;
// --check: some files in trouble, wrong options, or the check's own output
// could not be written (as cmp has it).
inline constexpr int trouble = 2;

// The status of a run from how its files ended.
inline int of(RunKind run, const Tally& tally) noexcept {
    switch (run) {
    case RunKind::check:
    case RunKind::info:
        if (tally.in_trouble > 0) return trouble;
        return tally.to_repair > 0 ? failure : success;
    case RunKind::copy:
    case RunKind::in_place:
    case RunKind::hash:
        break;
    }
    // With --strict a warning fails a copy as a lossy repair does.
    return tally.in_trouble > 0 || tally.strict_failures > 0 ? failure : success;
}

// The status of a command line that could not be run (a usage error,
// memory run out, any other exception): failure, and trouble for a check
// (`checking`, asked for anywhere on the line), as cmp has it.
inline int failed(bool checking) noexcept { return checking ? trouble : failure; }

// The status of a run whose own standard output (the notices, the lines,
// the report) could not be written: never success, and trouble for a
// check, whose statuses say nothing else.
inline int with_output_failed(bool checking, int status) noexcept {
    if (checking) return trouble;
    return status == success ? failure : status;
}

} // namespace strmfix::exit_status
