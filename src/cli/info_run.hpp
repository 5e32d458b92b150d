// `strmfix --info FILE...`: what each stream holds (its library, units,
// dates, structures, layers, elements, arrays and largest record) and its
// verdict as --check gives it, read in one walk; as text, or as one JSON
// object per file and a summary.
#pragma once

#include "cli/console.hpp"
#include "cli/runs.hpp"
#include "walk/stream_facts.hpp"


#include <span>
#include <string_view>

namespace strmfix {

// 0 when every file is sound, 1 when some need repair and none is in
// trouble, 2 when any is in trouble: as --check.
int info_files(Console& console, std::span<const std::string_view> paths, const RunSettings& settings,
               const ThreadPlan& plan);


} // namespace strmfix
