// The thread count a run may use: the cgroup CPU quota as `cpu.max` states
// it, and the affinity mask of the calling thread; and the plan of a run's
// threads that follows from it and -T.
#include "io/threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include <sched.h>

namespace strmfix::testing {
namespace {

TEST(CpuQuota, ReadsTheCpusThatCpuMaxAllows) {
    struct Case {
        std::string text;
        unsigned cpus; // 0: no limit
    };
    for (const Case& c : {
             Case{"max 100000\n", 0},          // no quota
             Case{"200000 100000\n", 2},       // two CPUs
             Case{"150000 100000\n", 2},       // one and a half: rounded up
             Case{"50000 100000\n", 1},        // half a CPU: still one
             Case{"100000 100000", 1},         // no newline
             Case{"400000 50000\n", 8},        // another period
             Case{"1000 100000\n", 1},         // the kernel's smallest quota
             Case{"", 0},                      // file missing or empty
             Case{"200000\n", 0},              // no period
             Case{"0 100000\n", 0},            // zero quota: taken as unreadable
             Case{"200000 0\n", 0},            // zero period
             Case{"-1 100000\n", 0},           // cgroup v1 style
             Case{"20x000 100000\n", 0},       // not a number
             Case{"200000 100000 7\n", 0},     // more than two fields
             Case{"99999999999999999999 1\n", 0}, // out of range
         }) {
        EXPECT_EQ(cpu_quota_limit(c.text), c.cpus) << '"' << c.text << '"';
    }
}

// The plan of a run's threads: -T as asked, bounded by the CPUs usable.
TEST(ThreadPlan, FollowsTheCountAskedWithinTheCpusUsable) {
    struct Case {
        unsigned asked;
        unsigned usable;
        unsigned compressors;
        std::size_t chunks;
        bool writer_thread;
        unsigned walkers; // stretches of a look side by side: the CPUs, at most max_walkers
    };
    for (const Case& c : {
             Case{0, 1, 1, 1, false, 1},    // one CPU: everything on the walk's thread
             Case{0, 2, 2, 4, true, 2},     // one compressor per CPU, two chunks each
             Case{1, 8, 1, 1, false, 1},    // -T 1: nothing beside the walk
             Case{2, 1, 2, 2, false, 1},    // asked for more than the CPUs: the chunks follow the CPUs
             Case{3, 2, 3, 4, true, 2},     // a third compressor, no more chunks
             Case{4096, 2, 4, 4, true, 2},  // no more threads than chunks to compress
             Case{0, 64, 64, 128, true, 8}, // many CPUs: every one compresses
             Case{4096, 64, 128, 128, true, 8},
             Case{0, 0, 1, 1, false, 1},    // a usable count of 0 is taken as 1
         }) {
        SCOPED_TRACE("-T " + std::to_string(c.asked) + " on " + std::to_string(c.usable) + " CPUs");
        const ThreadPlan plan = plan_threads(c.asked, c.usable);
        EXPECT_EQ(plan.compressors, c.compressors);
        EXPECT_EQ(plan.gzip_chunks, c.chunks);
        EXPECT_EQ(plan.writer_thread, c.writer_thread);
        EXPECT_EQ(plan.walkers, c.walkers);
    }
}

// The affinity mask is the calling thread's: a thread confined to one CPU
// is told it may use one, and its plan runs nothing beside the walk; left
// with all its CPUs, it is told at most as many, and with more than one a
// writer thread runs.
TEST(UsableThreads, FollowsTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    struct Case {
        const char* name;
        const cpu_set_t* mask;
    };
    for (const Case& c : {Case{"confined to one CPU", &one}, Case{"all CPUs", &all}}) {
        SCOPED_TRACE(c.name);
        unsigned usable = 0;
        bool confined = false;
        std::thread([&] {
            confined = sched_setaffinity(0, sizeof *c.mask, c.mask) == 0;
            usable = usable_threads();
        }).join();
        ASSERT_TRUE(confined);
        const int cpus = CPU_COUNT(c.mask);
        EXPECT_GE(usable, 1u);
        EXPECT_LE(usable, static_cast<unsigned>(cpus));
        if (cpus == 1) {
            EXPECT_EQ(usable, 1u);
        }
        const ThreadPlan plan = plan_threads(0, usable);
        EXPECT_EQ(plan.writer_thread, usable > 1);
        EXPECT_EQ(plan.compressors, usable);
    }
}

} // namespace
} // namespace strmfix::testing
