// libFuzzer target: arbitrary bytes through the gzip member header parser,
// read whole and fed in slices whose lengths the first two bytes choose,
// compared with a plain reading of the header, field after field, from
// bytes that are all there. Any difference aborts with the description, so
// libFuzzer keeps the input.
#include "io/gzip_header.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include <zlib.h>

namespace {

using namespace strmfix;

// The header as a member starts: ID1 ID2 CM FLG, MTIME (4 bytes), XFL, OS;
// then, each when its flag is set, FEXTRA (XLEN, little-endian, and XLEN
// bytes), FNAME and FCOMMENT (each ends at a zero byte), and FHCRC (the low
// two bytes of the CRC-32 of all the header before it, little-endian).
struct ModelHeader {
    GzipHeaderStatus status;
    GzipHeaderFault fault;
    // The header's length when done, where the faulty byte is when
    // malformed, and every byte given when more are needed.
    std::size_t length;
};

ModelHeader model_header(const std::uint8_t* p, std::size_t size) {
    const auto more = [&] { return ModelHeader{GzipHeaderStatus::more, GzipHeaderFault::none, size}; };
    const auto malformed = [](GzipHeaderFault fault, std::size_t at) {
        return ModelHeader{GzipHeaderStatus::malformed, fault, at};
    };
    if (size < 1) return more();
    if (p[0] != 0x1F) return malformed(GzipHeaderFault::not_gzip, 0);
    if (size < 2) return more();
    if (p[1] != 0x8B && p[1] != 0x9E) return malformed(GzipHeaderFault::not_gzip, 1);
    if (size < 3) return more();
    if (p[2] != 8) return malformed(GzipHeaderFault::unknown_method, 2);
    if (size < 4) return more();
    const std::uint8_t flg = p[3];
    if (flg & 0xE0) return malformed(GzipHeaderFault::reserved_flags, 3);
    std::size_t at = 10;
    if (size < at) return more();
    if (flg & 0x04) {
        if (size < at + 2) return more();
        at += 2 + (p[at] | std::size_t{p[at + 1]} << 8);
        if (size < at) return more();
    }
    for (const std::uint8_t flag : {0x08, 0x10}) {
        if (!(flg & flag)) continue;
        const void* zero = std::memchr(p + at, 0, size - at);
        if (zero == nullptr) return more();
        at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - p) + 1;
    }
    if (flg & 0x02) {
        if (size < at + 2) return more();
        const unsigned long crc = crc32(0, p, static_cast<uInt>(at)) & 0xFFFF;
        if ((p[at] | unsigned{p[at + 1]} << 8) != crc) return malformed(GzipHeaderFault::header_crc, at + 1);
        at += 2;
    }
    return {GzipHeaderStatus::done, GzipHeaderFault::none, at};
}

bool same(const GzipHeaderStep& step, const ModelHeader& model) {
    return step.status == model.status && step.fault == model.fault && step.position == model.length;
}

[[noreturn]] void differ(const char* how, const GzipHeaderStep& step, const ModelHeader& model) {
    std::fprintf(stderr, "gzip header parser and model differ %s: status %d/%d, fault %d/%d, position %u/%zu\n", how,
                 static_cast<int>(step.status), static_cast<int>(model.status), static_cast<int>(step.fault),
                 static_cast<int>(model.fault), step.position, model.length);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::span<const std::byte> input = std::as_bytes(std::span(data + 2, size - 2));
    const ModelHeader model = model_header(data + 2, size - 2);

    // Whole: the bytes taken are the header's, or all of them.
    const GzipHeaderStep whole = parse_gzip_header(input);
    if (!same(whole, model) || whole.consumed != model.length) differ("read whole", whole, model);

    // In slices of 1 to 32 bytes, their lengths chosen in turn by the first
    // and the second byte: fields straddle calls every way.
    GzipHeaderParser parser;
    GzipHeaderStep step;
    std::size_t taken = 0;
    for (std::size_t at = 0, slice = 0; at < input.size(); at += step.consumed, ++slice) {
        const std::size_t length = std::min<std::size_t>(1 + data[slice % 2] % 32, input.size() - at);
        step = parser.take(input.subspan(at, length));
        taken += step.consumed;
        if (step.status != GzipHeaderStatus::more) break;
        if (step.consumed != length) differ("taking less than a slice while wanting more", step, model);
    }
    if (!input.empty() && (!same(step, model) || taken != model.length)) differ("fed in slices", step, model);
    return 0;
}
