// libFuzzer target: arbitrary bytes through the gzip reader, served in
// slices and read into buffers (down to one byte) whose sizes the first two
// bytes choose, compared with zlib reading the same bytes as gzip does. Any
// difference aborts with the description, so libFuzzer keeps the input.
#include "gzip_model.hpp"
#include "io/input_format.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using namespace strmfix;
using namespace strmfix::testing;

// Four sizes drawn from `seed`: single bytes, a few bytes, a few KiB or
// more than the reader's buffer, so that headers, blocks and trailers
// straddle reads every way. Seed 0 is one size for all.
std::vector<std::size_t> sizes_from(std::uint8_t seed) {
    if (seed == 0) return {std::size_t{1} << 20};
    std::vector<std::size_t> sizes;
    std::uint32_t state = seed;
    for (int i = 0; i < 4; ++i) {
        state = state * 1103515245 + 12345;
        const std::uint32_t pick = state >> 16;
        switch (pick % 4) {
        case 0: sizes.push_back(1); break;
        case 1: sizes.push_back(1 + pick / 4 % 16); break;
        case 2: sizes.push_back(1 + pick / 4 % 8192); break;
        default: sizes.push_back(1 + pick / 4 % (1 << 19)); break;
        }
    }
    return sizes;
}

// Formats the reader refuses by their first bytes.
bool other_format(const Bytes& input) {
    static const std::vector<Bytes> magics = {{0x28, 0xB5, 0x2F, 0xFD}, {0xFD, '7', 'z', 'X', 'Z', 0x00},
                                               {'B', 'Z', 'h'},          {'L', 'Z', 'I', 'P'},
                                               {'P', 'K', 0x03, 0x04},   {0x1F, 0x9D}};
    for (const Bytes& magic : magics) {
        if (input.size() >= magic.size() && std::equal(magic.begin(), magic.end(), input.begin())) return true;
    }
    // A zstd skippable frame (pzstd's files start with one): 0x184D2A50 to
    // 0x184D2A5F, little-endian.
    return input.size() >= 4 && (input[0] & 0xF0) == 0x50 && input[1] == 0x2A && input[2] == 0x4D &&
           input[3] == 0x18;
}

std::string compare(const Bytes& input, const ReaderRead& got) {
    if (starts_member(input, 0)) return compare_with_zlib(input, got);
    if (other_format(input)) {
        if (got.error != EBADMSG || got.fault.kind != DataFaultKind::other_format || !got.data.empty())
            return "another format not refused";
        return "";
    }
    if (got.error != 0 || got.data != input) return "raw input not passed through unchanged";
    return "";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const Bytes input(data + 2, data + size);
    SlicedSource sliced(input, sizes_from(data[0]));
    InputSource source(sliced);
    const ReaderRead got = drain_source(source, sizes_from(data[1]));
    const std::string diff = compare(input, got);
    if (!diff.empty()) {
        std::fprintf(stderr, "gzip reader and zlib differ: %s(fault \"%s\" at %llu)\n", diff.c_str(),
                     got.fault.what ? got.fault.what : "", static_cast<unsigned long long>(got.fault.offset));
        std::abort();
    }
    return 0;
}
