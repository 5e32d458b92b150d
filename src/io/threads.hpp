// How many threads a run may keep busy: the CPUs the process may run on,
// fewer when its cgroup has a CPU quota (a container given "2 CPUs" on a
// 64-core host must not start 64 compressors); and the plan of a run's
// threads that follows from it and from the count asked.
#pragma once

#include <cstddef>
#include <string_view>

namespace strmfix {

// The CPUs in the affinity mask, capped by the cgroup v2 CPU quota of the
// process and of the cgroups above it; at least 1. Reads /proc and /sys:
// asked once per process.
unsigned usable_threads();

// The CPU count that a cgroup v2 `cpu.max` text ("QUOTA PERIOD" or
// "max PERIOD") allows, rounded up; 0 when it sets no limit or cannot be read.
unsigned cpu_quota_limit(std::string_view cpu_max);

// How a run's threads are laid out: decided once, followed by every output
// chain of the process.
struct ThreadPlan {
    unsigned compressors = 1;     // threads deflating a .gz output; 1: on the walk's thread
    std::size_t gzip_chunks = 1;  // gzip chunks in flight
    bool writer_thread = false;   // the output written on a thread of its own
    unsigned walkers = 1;         // stretches of a raw file that --check walks side by side
};

// Gzip chunks in flight per compressing thread: one compressing, one filled
// and waiting, so that no thread idles while the oldest member is written.
inline constexpr std::size_t gzip_chunks_per_thread = 2;

// The most stretches a look walks side by side: each holds a block of its
// own and may hold an AREF element, so memory stays bounded on any machine.
inline constexpr unsigned max_walkers = 8;

// The plan for `asked` threads (-T; 0: one per usable CPU) in a process that
// may keep `usable` CPUs busy. gzip_chunks_per_thread chunks in flight
// (about 1 MiB each, input and output) per thread asked for, no more than
// as many per usable CPU, and no more compressors than chunks: more threads
// than CPUs hold no more memory, and every usable CPU can compress. A look
// walks one stretch per thread asked, no more than the usable CPUs and
// max_walkers. With one thread asked, or one CPU, nothing runs beside the
// walk but compressors.
ThreadPlan plan_threads(unsigned asked, unsigned usable);

} // namespace strmfix
