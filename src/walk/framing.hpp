// How the walk frames a record: the one rule that decides where the next
// record starts and which records the COLROW repair takes. The lanes'
// fast step and the careful step at the end of a block both come from it.
#pragma once

#include "walk/gds_records.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace strmfix {

// Big-endian 16-bit words, the unit of GDSII framing.
inline std::uint16_t read_word(const std::byte* p) noexcept {
    return static_cast<std::uint16_t>((std::to_integer<unsigned>(p[0]) << 8) | std::to_integer<unsigned>(p[1]));
}

inline void write_word(std::byte* p, std::uint16_t word) noexcept {
    p[0] = static_cast<std::byte>(word >> 8);
    p[1] = static_cast<std::byte>(word & 0xFF);
}

// A record's length word and type word as one value, length in the high half.
inline std::uint32_t read_head(const std::byte* p) noexcept {
    std::uint32_t raw;
    std::memcpy(&raw, p, sizeof raw);
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(raw);
    return raw;
}

// The bytes a record with length word `length` spans: a record with an odd
// length word is taken as whole words, so its last byte starts the next
// length word, as word-based readers do.
constexpr std::uint32_t whole_words(std::uint32_t length) noexcept { return length & ~1U; }
// The step from the record with this head to the next one: whole_words of
// the length word, written as twice the words, in an offset's width, so
// that adding it to an offset is one scaled add.
constexpr std::size_t record_step(std::uint32_t head) noexcept { return std::size_t{head >> 17} * 2; }
static_assert(record_step(0x00070000) == whole_words(7) && record_step(0xFFFF0000) == whole_words(0xFFFF));

// A COLROW head as the repair looks for it: length word 8, INT2 data.
inline constexpr std::uint32_t colrow_head =
    gdsii::record_head(gdsii::colrow_size, gdsii::record::COLROW, gdsii::data::INT2);
// The header of the 3-point XY record that follows COLROW in every AREF;
// seeing it after 4 data bytes marks a COLROW as well formed.
inline constexpr std::uint32_t aref_xy_head =
    gdsii::record_head(gdsii::aref_xy_size, gdsii::record::XY, gdsii::data::INT4);
// An AREF record: the element it starts may have to be split.
inline constexpr std::uint32_t aref_head = gdsii::record_head(4, gdsii::record::AREF, gdsii::data::NODATA);
// The record that ends a library: ENDLIB, no data.
inline constexpr std::uint32_t endlib_head = gdsii::record_head(4, gdsii::record::ENDLIB, gdsii::data::NODATA);
// Heads below this one have a length word of 0 or 1: no record follows.
inline constexpr std::uint32_t first_framed_head = std::uint32_t{2} << 16;

// A COLROW with 4-byte counts under its length word of 8 is 12 bytes long;
// its decision needs those 12 bytes at hand.
inline constexpr std::size_t colrow_defective_size = 12;
// A repair keeps 8 of the 12 bytes and drops the rest.
inline constexpr std::size_t colrow_kept_size = gdsii::colrow_size;
// Bytes before the end of what is at hand where a record's decision may
// not be: fewer than a defective COLROW. The bytes of a record whose
// decision is not yet at hand, at the end of a block, are held back.
inline constexpr std::size_t max_held_back = colrow_defective_size - 1;

// Whether the record with this head is passed by its length word alone;
// every other head is decided by frame_record.
constexpr bool passes_by_length(std::uint32_t head) noexcept {
    return head != colrow_head && head != aref_head && head >= first_framed_head;
}

// The fast step's test, derived from the heads that frame_record decides:
// one mask that both the COLROW and the AREF head match. The few other
// heads the mask lets through (lengths 0, 4, 8 or 12 with record type 0x03,
// 0x0B, 0x13 or 0x1B and data type 0 or 2, none of which writers emit but
// AREF and COLROW) go to frame_record, which passes them by length. A length
// word of 0 or 1 is not tested for here (see the lanes).
inline constexpr std::uint32_t rare_mask = ~(colrow_head ^ aref_head);
inline constexpr std::uint32_t rare_value = colrow_head & rare_mask;
constexpr bool takes_careful_step(std::uint32_t head) noexcept { return (head & rare_mask) == rare_value; }
constexpr bool may_need_framing(std::uint32_t head) noexcept {
    return takes_careful_step(head) || head < first_framed_head;
}
static_assert(may_need_framing(colrow_head) && may_need_framing(aref_head) && may_need_framing(first_framed_head - 1));

// How the record at hand is taken.
enum class RecordAction : std::uint8_t {
    pass,      // copy `size` bytes unchanged
    repair,    // a 12-byte COLROW: keep the low-order word of each count
    wait,      // too few bytes at hand to decide
    pass_rest, // length word 0 or 1: no further record can be framed
    aref,      // an AREF record (4 bytes): its element is looked at whole
};

struct RecordStep {
    RecordAction action;
    std::uint32_t size; // bytes of input the action covers
};

// Decides how to take the record that starts at `p`, of which `avail` bytes
// are at hand. Records with an odd length word are taken as whole words, so
// their last byte starts the next length word, as word-based readers do.
inline RecordStep frame_record(const std::byte* p, std::size_t avail) noexcept {
    if (avail < 2) return {RecordAction::wait, 0};
    if (avail < 4) {
        // Only the length word is at hand: it decides the records shorter
        // than a header; the others wait for their type word.
        const std::uint32_t length = read_word(p);
        if (length < 2) return {RecordAction::pass_rest, 0};
        if (length < 4) return {RecordAction::pass, whole_words(length)};
        return {RecordAction::wait, 0};
    }
    const std::uint32_t head = read_head(p);
    if (passes_by_length(head)) [[likely]]
        return {RecordAction::pass, static_cast<std::uint32_t>(record_step(head))};
    if (head < first_framed_head) return {RecordAction::pass_rest, 0};
    if (head == aref_head) return {RecordAction::aref, 4};
    // A COLROW head: 12 bytes decide whether it holds 4-byte counts.
    if (avail < colrow_defective_size) return {RecordAction::wait, 0};
    const bool counts_fit = read_word(p + 4) == 0 && read_word(p + 8) == 0;
    const bool xy_follows = read_head(p + 8) == aref_xy_head;
    if (counts_fit || !xy_follows) return {RecordAction::repair, colrow_defective_size};
    // Already well formed: the XY record starts after 4 data bytes.
    return {RecordAction::pass, gdsii::colrow_size};
}

} // namespace strmfix
