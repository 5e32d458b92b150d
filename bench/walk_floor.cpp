// What walking every record costs at the least, against reading alone:
// reads FILE in the tool's 256 KiB blocks, once with nothing more and once
// with each block's records walked in six chains that only load each length
// word and step over its record (no COLROW test, no record kept), taking
// the two in turn, and prints each one's median and minimum and the ratios.
// Pinned to one core (taskset -c 0), the ratio is the floor under
// `strmfix --check` on one core against `cat > /dev/null`.
//
//     walk_floor FILE [ROUNDS]
//
// FILE must be a sound layout (gdsgen --sound): its records are framed by
// their length words alone. Nothing of the tool is used.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t block_size = 256 * 1024;
constexpr std::size_t chains = 6;

// A block starts on a record; chain k walks from starts[k] to starts[k + 1],
// and the last ends on the record the next block starts on.
struct Block {
    std::uint64_t base;
    std::array<std::size_t, chains + 1> starts;
};

std::uint32_t length_at(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }

// One chain through the file, a block at a time, to place each block's
// chains on records near even split points.
std::vector<Block> plan_blocks(int fd, unsigned char* buffer) {
    std::vector<Block> blocks;
    std::uint64_t base = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, block_size, static_cast<off_t>(base));
        if (got < 4) break;
        const auto size = static_cast<std::size_t>(got);
        // Every head walked lies whole in the block's bytes.
        const std::size_t stop = size - 3;
        Block block{base, {}};
        std::size_t at = 0;
        std::size_t next_chain = 1;
        bool end = false;
        while (at < stop) {
            const std::uint32_t length = length_at(buffer + at);
            if (length < 4) { // padding after ENDLIB
                end = true;
                break;
            }
            if (next_chain < chains && at >= stop * next_chain / chains) block.starts[next_chain++] = at;
            at += length;
        }
        if (at == 0) break;
        for (; next_chain < chains; ++next_chain) block.starts[next_chain] = at;
        block.starts[chains] = at;
        blocks.push_back(block);
        if (end || size < block_size) break;
        base += at;
    }
    return blocks;
}

// Each chain's offset runs from below 0 up to its end (0), so that one AND
// tells whether every chain still goes, as in the tool's lanes.
template <std::size_t... I>
std::size_t walk_chains(const unsigned char* bytes, const Block& block, std::index_sequence<I...>) {
    const unsigned char* ends[] = {bytes + block.starts[I + 1]...};
    std::ptrdiff_t to_go[] = {static_cast<std::ptrdiff_t>(block.starts[I]) -
                              static_cast<std::ptrdiff_t>(block.starts[I + 1])...};
    const auto step = [&](std::size_t i) {
        to_go[i] += length_at(ends[i] + to_go[i]);
        return to_go[i];
    };
    while ((step(I) & ...) < 0) {
    }
    std::size_t sum = 0;
    for (std::size_t i = 0; i < chains; ++i) {
        while (to_go[i] < 0) to_go[i] += length_at(ends[i] + to_go[i]);
        sum += static_cast<std::size_t>(to_go[i]);
    }
    return sum;
}

double time_pass(int fd, unsigned char* buffer, const std::vector<Block>& blocks, bool walk, std::size_t& sink) {
    const auto start = std::chrono::steady_clock::now();
    for (const Block& block : blocks) {
        if (::pread(fd, buffer, block_size, static_cast<off_t>(block.base)) < 0) {
            std::perror("walk_floor: read");
            std::exit(1);
        }
        if (walk) sink += walk_chains(buffer, block, std::make_index_sequence<chains>{});
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: walk_floor FILE [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc == 3 ? std::max(1, std::atoi(argv[2])) : 9;
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("walk_floor: open");
        return 1;
    }
    const auto storage = std::make_unique<unsigned char[]>(block_size + 64);
    unsigned char* buffer = storage.get() + 32; // off the cache line, as the tool's block
    const std::vector<Block> blocks = plan_blocks(fd, buffer);
    if (blocks.empty()) {
        std::fprintf(stderr, "walk_floor: %s: no records\n", argv[1]);
        return 1;
    }
    std::size_t records_bytes = 0;
    for (const Block& block : blocks) records_bytes += block.starts[chains];

    std::vector<double> read_alone;
    std::vector<double> read_and_walk;
    std::size_t sink = 0;
    for (int round = 0; round < rounds; ++round) {
        const bool walk_first = round % 2 == 1;
        const double first = time_pass(fd, buffer, blocks, walk_first, sink);
        const double second = time_pass(fd, buffer, blocks, !walk_first, sink);
        (walk_first ? read_and_walk : read_alone).push_back(first);
        (walk_first ? read_alone : read_and_walk).push_back(second);
    }
    const double read_median = median(read_alone);
    const double walk_median = median(read_and_walk);
    const double read_min = *std::min_element(read_alone.begin(), read_alone.end());
    const double walk_min = *std::min_element(read_and_walk.begin(), read_and_walk.end());
    std::printf("%zu blocks, %zu bytes of records, %d rounds (check %zu)\n", blocks.size(), records_bytes, rounds,
                sink % 2);
    std::printf("read alone:         median %.4f s (min %.4f)\n", read_median, read_min);
    std::printf("read and %zu chains: median %.4f s (min %.4f)\n", chains, walk_median, walk_min);
    std::printf("ratio: %.3f of medians, %.3f of minima\n", walk_median / read_median, walk_min / read_min);
    ::close(fd);
    return 0;
}
