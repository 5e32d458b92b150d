// The three kinds of run the command line offers, each over the file
// policy, the byte I/O and the walk, each returning its exit status and
// telling the user through the console.
#pragma once

#include "cli/console.hpp"
#include "io/threads.hpp"
#include "reports/file_report.hpp"
#include "walk/aref_split.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace strmfix {

// How a run reports what it found on standard output: text for people (the
// notices, the lines), JSON Lines or one JUnit XML document for flows.
enum class ReportFormat : std::uint8_t { text, json, junit };

// What the user asked for: the preferences the parser makes of the options,
// passed down whole. What a run works out from them (the thread plan) is
// kept apart.
struct RunSettings {
    ReportFormat report = ReportFormat::text;
    unsigned threads = 0; // -T as given: compressing threads for a .gz output; 0: every CPU usable
    SplitRules split{};   // --max-split and --split-unsigned: how arrays are split
    std::string backup_suffix; // --suffix: --in-place keeps each original as FILE followed by it; empty: none
    bool strict = false;       // --strict: a warning of the stream's rules counts
};

// A file's report before anything is known of it: its name as given and
// as messages name it, and whether a warning counts.
FileReport report_for(std::string_view path, const RunSettings& settings);

// `strmfix IN OUT`: copies IN to OUT with a notice per repair. 0 when OUT is
// complete and exact, 1 otherwise.
// Each run follows `plan`, resolved once in main from -T and the CPUs
// usable.
int copy_file(Console& console, std::string_view input_path, std::string_view output_path,
              const RunSettings& settings, const ThreadPlan& plan);

// `strmfix --check FILE...`: a line per file, nothing written. 0 when every
// file is sound, 1 when some need repair and none is in trouble, 2 when any
// cannot be read through or has a fault the repair cannot mend. A raw
// regular file is walked in stretches on the threads the plan gives a check walk.
int check_files(Console& console, std::span<const std::string_view> paths, const RunSettings& settings,
                const ThreadPlan& plan);

// `strmfix --in-place FILE...`: repairs each file where it lies; a sound file
// or one in trouble is left as it is. 0 when every file ended sound.
int repair_in_place(Console& console, std::span<const std::string_view> paths, const RunSettings& settings,
                    const ThreadPlan& plan);

} // namespace strmfix
