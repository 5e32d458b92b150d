// How many threads a run may keep busy: the CPUs the process may run on,
// fewer when its cgroup has a CPU quota (a container given "2 CPUs" on a
// 64-core host must not start 64 compressors); and the plan of a run's
// threads that follows from it and from the count asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace strmfix {

// The CPUs in the affinity mask, capped by the cgroup v2 CPU quota of the
// process and of the cgroups above it; at least 1. Reads /proc and /sys:
// asked once per process.
unsigned usable_threads();

// The CPU count that a cgroup v2 `cpu.max` text ("QUOTA PERIOD" or
// "max PERIOD") allows, rounded up; 0 when it sets no limit or cannot be read.
unsigned cpu_quota_limit(std::string_view cpu_max);

// Whether blocks are written on a thread of their own. With a single CPU to
// run on, a second thread only adds switches between the two: the walk and
// the writes are then done in turn on one thread.
enum class Threading : std::uint8_t { one_thread, writer_thread };

// How a run's threads are laid out: decided once, followed by every output
// chain of the process and by the stretches of a check walk.
struct ThreadPlan {
    unsigned compressors = 1;     // threads deflating a .gz output; 1: on the walk's thread
    std::size_t gzip_chunks = 1;  // gzip chunks in flight
    bool writer_thread = false;   // the output written on a thread of its own
    unsigned stretch_threads = 1; // threads a check walk of a raw file takes its stretches on

    // How an output is written: on the writer thread, unless the plan has
    // none or the whole output fits in one block (`one_block`), which the
    // walk's thread writes from the cache.
    Threading output(bool one_block) const noexcept {
        return writer_thread && !one_block ? Threading::writer_thread : Threading::one_thread;
    }
};

// A stretch is worth a thread from this size on.
inline constexpr std::uint64_t min_stretch_bytes = std::uint64_t{2} << 20;
// Stretches per thread: a thread on a CPU that the machine gives less of
// takes fewer of them, and the threads end close together.
inline constexpr std::uint64_t stretches_per_thread = 4;

// How many stretches a check walk takes at `size` bytes of a raw file with
// `threads` to walk them side by side; under 2: one walk from the start, as
// a stream.
inline std::uint64_t stretch_count(unsigned threads, std::uint64_t size) noexcept {
    if (threads < 2) return 1;
    const std::uint64_t most = std::uint64_t{threads} * stretches_per_thread;
    return most < size / min_stretch_bytes ? most : size / min_stretch_bytes;
}

// Gzip chunks in flight per compressing thread: one compressing, one filled
// and waiting, so that no thread idles while the oldest member is written.
inline constexpr std::size_t gzip_chunks_per_thread = 2;

// The most stretches a check walk takes side by side: each holds a block of its
// own and may hold an AREF element, so memory stays bounded on any machine.
inline constexpr unsigned max_stretch_threads = 8;

// The plan for `asked` threads (-T; 0: one per usable CPU) in a process that
// may keep `usable` CPUs busy. gzip_chunks_per_thread chunks in flight
// (about 1 MiB each, input and output) per thread asked for, no more than
// as many per usable CPU, and no more compressors than chunks: more threads
// than CPUs hold no more memory, and every usable CPU can compress. A check
// walk takes its stretches on one thread per thread asked, no more than the
// usable CPUs and max_stretch_threads. With one thread asked, or one CPU,
// nothing runs beside the walk but compressors.
ThreadPlan plan_threads(unsigned asked, unsigned usable);

} // namespace strmfix
