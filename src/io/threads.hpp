// How many threads a run may keep busy: the CPUs the process may run on,
// fewer when its cgroup has a CPU quota (a container given "2 CPUs" on a
// 64-core host must not start 64 compressors).
#pragma once

#include <string_view>

namespace strmfix {

// The CPUs in the affinity mask, capped by the cgroup v2 CPU quota of the
// process and of the cgroups above it; at least 1.
unsigned usable_threads();

// The CPU count that a cgroup v2 `cpu.max` text ("QUOTA PERIOD" or
// "max PERIOD") allows, rounded up; 0 when it sets no limit or cannot be read.
unsigned cpu_quota_limit(std::string_view cpu_max);

} // namespace strmfix
