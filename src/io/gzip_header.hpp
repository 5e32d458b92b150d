// A gzip member's header: ID1 ID2 (the magic), CM (the method), FLG, MTIME,
// XFL and OS, then the optional fields FLG names, in this order: FEXTRA (a
// length and that many bytes), FNAME and FCOMMENT (each up to a zero byte)
// and FHCRC (the low 16 bits of the CRC-32 of the header before it).
//
// Read by this parser rather than by ISA-L, whose own header reading goes
// wrong when optional fields straddle its input buffers: the parser takes
// the header as it comes, a few bytes per call at worst, and does no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace strmfix {

// The magic a member starts with: 1F 8B, or 1F 9E as gzip's first versions
// wrote it (gzip still reads those as its own).
inline constexpr std::byte gzip_magic_0{0x1F};
inline constexpr std::byte gzip_magic_1{0x8B};
inline constexpr std::byte old_gzip_magic_1{0x9E};

enum class GzipHeaderStatus : std::uint8_t {
    more,      // every byte given was taken: the header goes on
    done,      // the header ends within the bytes given
    malformed, // a byte no header can hold
};

// Why a header is malformed.
enum class GzipHeaderFault : std::uint8_t {
    none,
    not_gzip,       // the first two bytes are not the magic 1F 8B (or 1F 9E, gzip's first versions)
    unknown_method, // CM is not 8, deflate, the only method
    reserved_flags, // a reserved bit of FLG (0xE0) is set
    header_crc,     // FHCRC does not match the header before it
};

struct GzipHeaderStep {
    GzipHeaderStatus status = GzipHeaderStatus::more;
    GzipHeaderFault fault = GzipHeaderFault::none;
    std::size_t consumed = 0; // bytes of those given that belong to the header
    // Header bytes taken in all calls: the header's length once done, and
    // where in the header the faulty byte is once malformed.
    std::uint32_t position = 0;
};

class GzipHeaderParser {
public:
    // Takes bytes up to the header's end; once done or malformed, start
    // again with a new parser.
    GzipHeaderStep take(std::span<const std::byte> bytes);

private:
    enum class Field : std::uint8_t { fixed, extra_length, extra, name, comment, header_crc };
    GzipHeaderStatus next_field();

    Field field_ = Field::fixed;
    std::uint8_t flags_ = 0;
    std::uint32_t position_ = 0; // bytes of the header taken so far
    std::uint32_t left_ = 0;     // bytes left in a field of known length
    std::uint32_t value_ = 0;    // extra length or header CRC, as it builds up
    std::uint32_t crc_ = 0;      // of the header bytes before the header CRC
};

// A header that is all in `bytes`: `more` when they end before it does.
inline GzipHeaderStep parse_gzip_header(std::span<const std::byte> bytes) { return GzipHeaderParser{}.take(bytes); }

} // namespace strmfix
