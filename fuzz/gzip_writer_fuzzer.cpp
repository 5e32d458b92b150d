// libFuzzer target: the parallel gzip writer's round trip. The first bytes
// choose the threads, the level, the chunks in flight, the member size and how the data is cut
// into writes; the rest is the data. zlib must read the output back as
// members of one chunk each, holding the data exactly. Any difference aborts
// with the description, so libFuzzer keeps the input.
#include "gzip_model.hpp"
#include "io/gzip_writer.hpp"
#include "memory_io.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace strmfix;
using namespace strmfix::testing;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 4) return 0;
    const unsigned threads = 1 + bytes[0] % 8;
    const int level = 1 + bytes[1] % 12;
    const std::size_t chunks_in_flight = bytes[1] / 12 % 8; // 0: two per thread
    // Members from one byte to past the size of a write, so that writes end
    // inside, at and across their edges.
    static constexpr std::size_t chunk_sizes[] = {1, 2, 3, 7, 64, 100, 1000, 4096};
    const std::size_t chunk = chunk_sizes[bytes[2] % 8];
    std::uint32_t slicing = bytes[3];
    const Bytes input(bytes + 4, bytes + size);

    MemoryWriter inner;
    {
        ParallelGzipWriter writer(inner, threads, level, chunk, chunks_in_flight);
        std::size_t at = 0;
        while (at < input.size()) {
            slicing = slicing * 1103515245 + 12345;
            const std::size_t piece = std::min<std::size_t>((slicing >> 16) % (3 * chunk + 1), input.size() - at);
            if (writer.write({reinterpret_cast<const std::byte*>(input.data()) + at, piece}) != 0) std::abort();
            at += piece;
        }
        if (writer.close() != 0) std::abort();
    }
    const Members members = inflate_members(inner.output);
    std::string fault;
    if (!members.sound) fault = "the output is not whole gzip members";
    if (fault.empty() && members.data != input) fault = "the data read back differs";
    std::vector<std::size_t> expected(input.size() / chunk, chunk);
    if (input.size() % chunk != 0 || input.empty()) expected.push_back(input.size() % chunk);
    if (fault.empty() && members.sizes != expected) fault = "members are not one chunk each";
    if (fault.empty() && inner.close_calls != 1) fault = "the output was not closed once";
    if (!fault.empty()) {
        std::fprintf(stderr, "gzip writer round trip (%u threads, level %d, chunk %zu, %zu in flight): %s\n",
                     threads, level, chunk, chunks_in_flight, fault.c_str());
        std::abort();
    }
    return 0;
}
