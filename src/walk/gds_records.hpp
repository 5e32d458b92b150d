// GDSII record types and data types in the format's own names: the third
// and fourth bytes of every record header. Shared by the walk and by the
// project's generator (tools/), so that both speak of the same records.
#pragma once

#include "io/limits.hpp"

#include <cstdint>

namespace gdsii {

// Record types (third byte of the record header).
namespace record {
inline constexpr std::uint8_t HEADER = 0x00;
inline constexpr std::uint8_t BGNLIB = 0x01;
inline constexpr std::uint8_t LIBNAME = 0x02;
inline constexpr std::uint8_t UNITS = 0x03;
inline constexpr std::uint8_t ENDLIB = 0x04;
inline constexpr std::uint8_t BGNSTR = 0x05;
inline constexpr std::uint8_t STRNAME = 0x06;
inline constexpr std::uint8_t ENDSTR = 0x07;
inline constexpr std::uint8_t BOUNDARY = 0x08;
inline constexpr std::uint8_t PATH = 0x09;
inline constexpr std::uint8_t SREF = 0x0A;
inline constexpr std::uint8_t AREF = 0x0B;
inline constexpr std::uint8_t TEXT = 0x0C;
inline constexpr std::uint8_t LAYER = 0x0D;
inline constexpr std::uint8_t DATATYPE = 0x0E;
inline constexpr std::uint8_t WIDTH = 0x0F;
inline constexpr std::uint8_t XY = 0x10;
inline constexpr std::uint8_t ENDEL = 0x11;
inline constexpr std::uint8_t SNAME = 0x12;
inline constexpr std::uint8_t COLROW = 0x13;
inline constexpr std::uint8_t TEXTNODE = 0x14;
inline constexpr std::uint8_t NODE = 0x15;
inline constexpr std::uint8_t TEXTTYPE = 0x16;
inline constexpr std::uint8_t PRESENTATION = 0x17;
inline constexpr std::uint8_t SPACING = 0x18;
inline constexpr std::uint8_t STRING = 0x19;
inline constexpr std::uint8_t STRANS = 0x1A;
inline constexpr std::uint8_t MAG = 0x1B;
inline constexpr std::uint8_t ANGLE = 0x1C;
inline constexpr std::uint8_t UINTEGER = 0x1D;
inline constexpr std::uint8_t USTRING = 0x1E;
inline constexpr std::uint8_t REFLIBS = 0x1F;
inline constexpr std::uint8_t FONTS = 0x20;
inline constexpr std::uint8_t PATHTYPE = 0x21;
inline constexpr std::uint8_t GENERATIONS = 0x22;
inline constexpr std::uint8_t ATTRTABLE = 0x23;
inline constexpr std::uint8_t STYPTABLE = 0x24;
inline constexpr std::uint8_t STRTYPE = 0x25;
inline constexpr std::uint8_t ELFLAGS = 0x26;
inline constexpr std::uint8_t ELKEY = 0x27;
inline constexpr std::uint8_t LINKTYPE = 0x28;
inline constexpr std::uint8_t LINKKEYS = 0x29;
inline constexpr std::uint8_t NODETYPE = 0x2A;
inline constexpr std::uint8_t PROPATTR = 0x2B;
inline constexpr std::uint8_t PROPVALUE = 0x2C;
inline constexpr std::uint8_t BOX = 0x2D;
inline constexpr std::uint8_t BOXTYPE = 0x2E;
inline constexpr std::uint8_t PLEX = 0x2F;
inline constexpr std::uint8_t BGNEXTN = 0x30;
inline constexpr std::uint8_t ENDEXTN = 0x31;
inline constexpr std::uint8_t TAPENUM = 0x32;
inline constexpr std::uint8_t TAPECODE = 0x33;
inline constexpr std::uint8_t STRCLASS = 0x34;
inline constexpr std::uint8_t RESERVED = 0x35;
inline constexpr std::uint8_t FORMAT = 0x36;
inline constexpr std::uint8_t MASK = 0x37;
inline constexpr std::uint8_t ENDMASKS = 0x38;
inline constexpr std::uint8_t LIBDIRSIZE = 0x39;
inline constexpr std::uint8_t SRFNAME = 0x3A;
inline constexpr std::uint8_t LIBSECUR = 0x3B;
// One past the last record type the format defines.
inline constexpr std::uint8_t count = 0x3C;
} // namespace record

// Data types (fourth byte of the record header).
namespace data {
inline constexpr std::uint8_t NODATA = 0x00;
inline constexpr std::uint8_t BITARRAY = 0x01;
inline constexpr std::uint8_t INT2 = 0x02;
inline constexpr std::uint8_t INT4 = 0x03;
inline constexpr std::uint8_t REAL4 = 0x04;
inline constexpr std::uint8_t REAL8 = 0x05;
inline constexpr std::uint8_t ASCII = 0x06;
// One past the last data type the format defines.
inline constexpr std::uint8_t count = 0x07;
} // namespace data

// A record's type word: record type in the high byte, data type in the low.
constexpr std::uint16_t type_word(std::uint8_t record_type, std::uint8_t data_type) noexcept {
    return static_cast<std::uint16_t>((record_type << 8) | data_type);
}

// A record's length word and type word as one 32-bit value, length in the
// high half: the first four bytes of a record read big-endian.
constexpr std::uint32_t record_head(std::uint16_t length, std::uint8_t record_type, std::uint8_t data_type) noexcept {
    return (std::uint32_t{length} << 16) | type_word(record_type, data_type);
}

// A COLROW holds its column and row counts as two INT2 words: 8 bytes.
inline constexpr std::uint16_t colrow_size = 8;
// The XY record of an AREF holds three points of two INT4 each: 28 bytes.
inline constexpr std::uint16_t aref_xy_size = 4 + 3 * 2 * 4;
// The largest count a COLROW holds, its INT2 being signed.
using strmfix::limits::max_colrow_count;

} // namespace gdsii
