/*
 * Parses a gzip member header as its bytes arrive: take checks the ten fixed bytes one by one,
 * then walks the optional fields FLG names, with next_field picking the next one present. A
 * running CRC-32 of every byte before FHCRC is kept so that field's low 16 bits can be checked.
 * State lives in the parser between calls, so input split anywhere, even mid-field, resumes where
 * it stopped.
 */
#include "io/gzip_header.hpp"

#include <isa-l/crc.h>

namespace strmfix {

namespace {
constexpr std::uint8_t flag_header_crc = 0x02;
constexpr std::uint8_t flag_extra = 0x04;
constexpr std::uint8_t flag_name = 0x08;
constexpr std::uint8_t flag_comment = 0x10;
constexpr std::uint8_t flags_reserved = 0xE0;
constexpr std::uint32_t fixed_header_size = 10;
constexpr std::uint8_t method_deflate = 8;
} // namespace

// Each test compares field_ with a later field's rank, so a field already passed is never entered
// again. It returns done once no later flagged field remains. value_ is cleared so a two-byte
// length or CRC builds up from zero.
GzipHeaderStatus GzipHeaderParser::next_field() {
    // The optional fields come in this order, each when its flag is set.
    if (field_ < Field::extra_length && (flags_ & flag_extra)) {
        field_ = Field::extra_length;
        left_ = 2;
    } else if (field_ < Field::name && (flags_ & flag_name)) {
        field_ = Field::name;
    } else if (field_ < Field::comment && (flags_ & flag_comment)) {
        field_ = Field::comment;
    } else if (field_ < Field::header_crc && (flags_ & flag_header_crc)) {
        field_ = Field::header_crc;
        left_ = 2;
    } else {
        return GzipHeaderStatus::done;
    }
    value_ = 0;
    return GzipHeaderStatus::more;
}

GzipHeaderStep GzipHeaderParser::take(std::span<const std::byte> bytes) {
    // A malformed header is reported at its faulty byte, which is not taken.
    const auto malformed = [&](GzipHeaderFault fault, std::size_t consumed) {
        return GzipHeaderStep{GzipHeaderStatus::malformed, fault, consumed, position_};
    };
    GzipHeaderStatus status = GzipHeaderStatus::more;
    std::size_t consumed = 0;
    for (; consumed < bytes.size() && status == GzipHeaderStatus::more;) {
        const auto byte = static_cast<std::uint8_t>(bytes[consumed]);
        // The FHCRC bytes are kept out of crc_, since that field covers only the header before it.
        if (field_ == Field::header_crc) {
            // The shift puts the first byte low and the second high: bytes 0x34 then 0x12 give
            // 0x1234.
            value_ |= std::uint32_t{byte} << (8 * (2 - left_));
            if (--left_ == 0 && value_ != (crc_ & 0xFFFF))
                return malformed(GzipHeaderFault::header_crc, consumed); // position_ is the CRC's
        } else {
            crc_ = crc32_gzip_refl(crc_, &byte, 1);
        }
        switch (field_) {
        case Field::fixed:
            // The magic, the method (deflate, the only one) and flags whose
            // reserved bits are clear; the time, extra flags and OS are free.
            if ((position_ == 0 && std::byte{byte} != gzip_magic_0) ||
                (position_ == 1 && std::byte{byte} != gzip_magic_1 && std::byte{byte} != old_gzip_magic_1))
                return malformed(GzipHeaderFault::not_gzip, consumed);
            if (position_ == 2 && byte != method_deflate) return malformed(GzipHeaderFault::unknown_method, consumed);
            if (position_ == 3 && (byte & flags_reserved)) return malformed(GzipHeaderFault::reserved_flags, consumed);
            if (position_ == 3) flags_ = byte;
            // The tenth fixed byte: with FLG 0x08 the name comes next; with FLG 0 the header ends
            // here at length 10.
            if (position_ + 1 == fixed_header_size) status = next_field();
            break;
        case Field::extra_length:
            value_ |= std::uint32_t{byte} << (8 * (2 - left_));
            if (--left_ == 0) {
                // The length becomes the count of extra bytes to skip. A zero length moves on at
                // once, because no extra byte will arrive to do it.
                left_ = value_;
                field_ = Field::extra;
                if (left_ == 0) status = next_field();
            }
            break;
        case Field::extra:
            if (--left_ == 0) status = next_field();
            break;
        case Field::name:
        case Field::comment:
            if (byte == 0) status = next_field();
            break;
        case Field::header_crc:
            if (left_ == 0) status = GzipHeaderStatus::done;
            break;
        }
        // The byte that ends the header is counted here too, so consumed includes it and position
        // becomes the header's length.
        ++position_;
        ++consumed;
    }
    return {status, GzipHeaderFault::none, consumed, position_};
}

} // namespace strmfix
