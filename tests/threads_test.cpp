// The thread count a run may use: the cgroup CPU quota as `cpu.max` states
// it, and the affinity mask of the calling thread.
#include "io/threads.hpp"

#include <gtest/gtest.h>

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

// The affinity mask is the calling thread's: a thread confined to one CPU
// is told it may use one, without touching the other threads of the test.
TEST(UsableThreads, FollowsTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const unsigned available = usable_threads();
    EXPECT_GE(available, 1u);
    EXPECT_LE(available, static_cast<unsigned>(CPU_COUNT(&all)));
    unsigned confined = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        if (sched_setaffinity(0, sizeof one, &one) == 0) confined = usable_threads();
    }).join();
    EXPECT_EQ(confined, 1u);
}

} // namespace
} // namespace strmfix::testing
