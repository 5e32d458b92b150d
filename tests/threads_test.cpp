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

// The plan of a run's threads, as a user of -T sees it, for every count
// asked on machines of one CPU to 64: -T 1 or one CPU runs nothing beside
// the walk but compressors; asking for more threads than there are CPUs
// holds no more memory (gzip chunks in flight) and starts no more stretches
// of a look; without -T every usable CPU compresses, and a look walks one
// stretch per CPU up to the bound that keeps its memory in check.
TEST(ThreadPlan, AsAUserOfDashTSeesIt) {
    for (const unsigned usable : {0u, 1u, 2u, 3u, 8u, 64u}) {
        const unsigned cpus = std::max(usable, 1u);
        const ThreadPlan by_default = plan_threads(0, usable);
        const ThreadPlan one_per_cpu = plan_threads(cpus, usable);
        EXPECT_EQ(by_default.compressors, cpus);
        EXPECT_EQ(by_default.stretch_threads, std::min(cpus, max_stretch_threads));
        EXPECT_EQ(by_default.writer_thread, cpus > 1);
        for (const unsigned asked : {0u, 1u, 2u, 3u, 5u, 64u, 4096u}) {
            SCOPED_TRACE("-T " + std::to_string(asked) + " on " + std::to_string(usable) + " CPUs");
            const ThreadPlan plan = plan_threads(asked, usable);
            if (asked == 1 || cpus == 1) {
                EXPECT_FALSE(plan.writer_thread);
                EXPECT_EQ(plan.stretch_threads, 1u);
            }
            if (asked == 1) {
                EXPECT_EQ(plan.compressors, 1u);
                EXPECT_EQ(plan.gzip_chunks, 1u);
            }
            if (asked > 1) {
                // At least two threads deflate, each with a chunk to work on.
                EXPECT_GE(plan.compressors, 2u);
                EXPECT_LE(plan.compressors, asked);
                EXPECT_LE(plan.compressors, plan.gzip_chunks);
            }
            if (asked >= cpus && cpus > 1) {
                // No more memory, and no more stretches, than one thread per CPU.
                EXPECT_EQ(plan.gzip_chunks, one_per_cpu.gzip_chunks);
                EXPECT_EQ(plan.stretch_threads, one_per_cpu.stretch_threads);
            }
            EXPECT_LE(plan.stretch_threads, std::min(cpus, max_stretch_threads));
            EXPECT_LE(plan.gzip_chunks, gzip_chunks_per_thread * cpus);
        }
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
