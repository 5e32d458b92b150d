// Small GDSII records built byte by byte, for tests that need exact bytes.
#pragma once

#include "memory_io.hpp"

#include <cstddef>
#include <cstdint>

namespace strmfix::testing {

inline Bytes word(std::uint16_t value) { return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}; }

inline Bytes int4(std::uint32_t value) { return concat({word(value >> 16), word(value & 0xFFFF)}); }

inline Bytes zeros(std::size_t count) { return Bytes(count, 0); }

inline Bytes without_last(Bytes bytes, std::size_t count) {
    bytes.resize(bytes.size() - count);
    return bytes;
}

// COLROW as the faulty writers emit it: 4-byte counts under a length word of 8.
inline Bytes colrow12(std::uint32_t columns, std::uint32_t rows) {
    return concat({{0x00, 0x08, 0x13, 0x02}, int4(columns), int4(rows)});
}

inline Bytes colrow8(std::uint16_t columns, std::uint16_t rows) {
    return concat({{0x00, 0x08, 0x13, 0x02}, word(columns), word(rows)});
}

inline const Bytes header = {0x00, 0x06, 0x00, 0x02, 0x02, 0x58};
inline const Bytes endel = {0x00, 0x04, 0x11, 0x00};
inline const Bytes endlib = {0x00, 0x04, 0x04, 0x00};
// SNAME "CELL": a length word of 8 that is not a COLROW.
inline const Bytes sname = {0x00, 0x08, 0x12, 0x06, 'C', 'E', 'L', 'L'};
// The 3-point XY record that follows COLROW in an AREF.
inline const Bytes aref_xy = concat({{0x00, 0x1C, 0x10, 0x03}, int4(0), int4(0), int4(3000), int4(0), int4(0), int4(5000)});
inline const Bytes aref_head = {0x00, 0x04, 0x0B, 0x00};

inline Bytes aref(const Bytes& colrow) { return concat({aref_head, sname, colrow, aref_xy, endel}); }

inline const Bytes boundary = concat({{0x00, 0x04, 0x08, 0x00, 0x00, 0x06, 0x0D, 0x02, 0x00, 0x01,
                                0x00, 0x06, 0x0E, 0x02, 0x00, 0x00, 0x00, 0x2C, 0x10, 0x03},
                               int4(0), int4(0), int4(10), int4(0), int4(10), int4(10),
                               int4(0), int4(10), int4(0), int4(0), endel});

// The records an AREF element may carry besides SNAME, COLROW and XY.
inline const Bytes elflags = {0x00, 0x06, 0x26, 0x01, 0x00, 0x01};
inline const Bytes plex = {0x00, 0x08, 0x2F, 0x03, 0x00, 0x00, 0x00, 0x2A};
inline const Bytes strans = {0x00, 0x06, 0x1A, 0x01, 0x80, 0x00};
inline const Bytes mag = {0x00, 0x0C, 0x1B, 0x05, 0x41, 0x20, 0, 0, 0, 0, 0, 0};   // 2.0
inline const Bytes angle = {0x00, 0x0C, 0x1C, 0x05, 0x42, 0x5A, 0, 0, 0, 0, 0, 0}; // 90.0
inline const Bytes propattr = {0x00, 0x06, 0x2B, 0x02, 0x00, 0x07};
inline const Bytes propvalue = {0x00, 0x08, 0x2C, 0x06, 'N', 'E', 'T', '1'};

// An AREF's 28-byte XY: origin, the column point and the row point.
inline Bytes xy3(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2, std::int64_t x3,
                 std::int64_t y3) {
    Bytes xy = {0x00, 0x1C, 0x10, 0x03};
    for (const std::int64_t v : {x1, y1, x2, y2, x3, y3}) xy = concat({xy, int4(static_cast<std::uint32_t>(v))});
    return xy;
}

// AREF, the records before COLROW, COLROW, XY, the records after it, ENDEL.
inline Bytes aref_element(const Bytes& before, const Bytes& colrow, const Bytes& xy, const Bytes& after) {
    return concat({aref_head, before, colrow, xy, after, endel});
}

// An AREF element of 1 MiB and `extra` bytes (the most the walk holds
// whole to split, or a little less or more): SNAME and STRANS, `colrow` of
// 40000 x 3 at steps that divide exactly, then PROPVALUE records of
// filler and `last` before ENDEL.
inline Bytes mebibyte_element(std::ptrdiff_t extra, const Bytes& colrow, const Bytes& last = {}) {
    const Bytes before = concat({sname, strans});
    std::size_t left = static_cast<std::size_t>((std::ptrdiff_t{1} << 20) + extra) -
                       (aref_head.size() + before.size() + colrow.size() + 28 + last.size() + endel.size());
    Bytes after;
    while (left > 0) {
        const std::size_t length = left > 65532 ? 60000 : left;
        after = concat({after, word(static_cast<std::uint16_t>(length)), {0x2C, 0x06}, Bytes(length - 4, 'p')});
        left -= length;
    }
    return aref_element(before, colrow, xy3(0, 0, 80000, 0, 0, 9), concat({after, last}));
}

// SNAME records of `size` bytes in all (even, 4 or more), which an AREF
// element may hold before its COLROW: to put that COLROW as far on as wanted.
inline Bytes sname_filler(std::size_t size) {
    Bytes filler;
    filler.reserve(size);
    while (size > 0) {
        const std::size_t length = size >= 60008 ? 60004 : size;
        const Bytes head = concat({word(static_cast<std::uint16_t>(length)), {0x12, 0x06}});
        filler.insert(filler.end(), head.begin(), head.end());
        filler.insert(filler.end(), length - 4, 'S');
        size -= length;
    }
    return filler;
}

// A record of the given length whose data holds what looks like a 12-byte COLROW.
inline Bytes long_record(std::uint16_t length) {
    Bytes record = concat({word(length), {0x19, 0x06}});
    while (record.size() + 12 <= length) record = concat({record, colrow12(3, 5)});
    record.resize(length, 'x');
    return record;
}

} // namespace strmfix::testing
