// What the walk's lanes buy: runs the tool's copy (run_copy over the file,
// the ring of blocks and its writer thread, a gathered write per block) of
// FILE to OUT with one record chain and with the tool's lanes, alternating which goes
// first, and prints each shape's median and minimum and the machine's load.
//
//     walk_shapes FILE OUT [ROUNDS]
//
// OUT is rewritten each run (/dev/null measures the read and the walk alone).
#include "io/file_io.hpp"
#include "io/gather_writer.hpp"
#include "io/threaded_sink.hpp"
#include "io/threads.hpp"
#include "walk/record_copier.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace strmfix;

class Ignore final : public RepairListener {
public:
    void repaired(const Repair&) override {}
};

// Seconds for one copy of `in` to `out` in the given shape; exits on failure.
double time_copy(const char* in, const char* out, const WalkShape& shape) {
    const int in_fd = ::open(in, O_RDONLY | O_CLOEXEC);
    const int out_fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in_fd < 0 || out_fd < 0) {
        std::perror("walk_shapes: open");
        std::exit(1);
    }
    const auto start = std::chrono::steady_clock::now();
    RunResult result;
    {
        FdSource source(in_fd);
        GatherWriter writer(out_fd);
        // The sink as the tool builds it for a raw output, from the thread plan.
        const ThreadPlan plan = plan_threads(0, usable_threads());
        ThreadedSink sink(writer, ring_block_size, default_ring_blocks,
                          plan.writer_thread ? Threading::writer_thread : Threading::one_thread);
        Ignore ignore;
        result = run_copy(source, sink, ignore, shape, SplitRules{});
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(in_fd);
    if (result.end != RunEnd::clean) {
        std::fprintf(stderr, "walk_shapes: the copy did not end cleanly\n");
        std::exit(1);
    }
    return seconds;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: walk_shapes FILE OUT [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const WalkShape shapes[2] = {WalkShape{1}, WalkShape{}};
    std::vector<double> times[2];
    const std::string load_before = load_average();
    time_copy(argv[1], argv[2], shapes[1]); // warms the page cache
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < 2; ++k) {
            const int shape = (round + k) % 2;
            times[shape].push_back(time_copy(argv[1], argv[2], shapes[shape]));
        }
    }
    std::printf("%d rounds, load average %s before and %s after\n", rounds, load_before.c_str(),
                load_average().c_str());
    double medians[2];
    for (int shape = 0; shape < 2; ++shape) {
        std::vector<double>& t = times[shape];
        std::sort(t.begin(), t.end());
        medians[shape] = t[t.size() / 2];
        std::printf("%zu lane%s: median %.3f s, min %.3f s\n", shapes[shape].lanes, shape == 0 ? "" : "s",
                    medians[shape], t.front());
    }
    std::printf("one lane over %zu: %.3f (median), %.3f (min)\n", shapes[1].lanes, medians[0] / medians[1],
                times[0].front() / times[1].front());
    return 0;
}
