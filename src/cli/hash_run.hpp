// `strmfix --hash FILE...`: the SHA-256 of each stream as strmfix would
// write it, its dates and the zero padding after ENDLIB left out, printed
// as sha256sum prints.
#pragma once

#include "cli/console.hpp"
#include "cli/runs.hpp"

#include <span>
#include <string_view>

namespace strmfix {

// The walk's mends that make a stream's hash: both dates of BGNLIB and of
// every BGNSTR set to zero, and the copy ended at ENDLIB.
SplitRules hash_rules(SplitRules rules) noexcept;

// One line per file hashed, "HEX  NAME", on standard output; the repairs'
// warnings and any failure on standard error. 0 when every file was
// hashed and every repair in it is exact, 1 otherwise.
int hash_files(Console& console, std::span<const std::string_view> paths, const RunSettings& settings,
               const ThreadPlan& plan);

} // namespace strmfix
