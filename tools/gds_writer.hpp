// gds_writer.hpp - the GDSII records gdsgen writes.
//
// Every function appends to a byte sink: any object with a member
// `put(const std::uint8_t*, std::size_t)`. All multi-byte values are
// big-endian, as the stream format requires.
#pragma once

#include "walk/gds_records.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace gdsgen {

// Record and data types in the format's names, shared with the walk.
namespace rec = gdsii::record;
namespace dt = gdsii::data;

// The length word is 16 bits and records are even-sized, so 65534 is the
// largest record.
inline constexpr std::size_t kMaxRecordSize = 65534;

// Files written to tape were padded with zeros to whole 2048-byte blocks.
inline constexpr std::size_t kBlockSize = 2048;

template <class T>
concept ByteSink = requires(T& s, const std::uint8_t* p, std::size_t n) { s.put(p, n); };

inline void store_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

inline void store_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// ---------------------------------------------------------------------------
// 8-byte reals: sign bit, 7-bit exponent of 16 biased by 64, 56-bit fraction
// m with 1/16 <= m < 1, value = m * 16^(exp - 64).

inline std::array<std::uint8_t, 8> encode_real8(double v) {
    std::array<std::uint8_t, 8> b{};
    if (!std::isfinite(v)) throw std::domain_error("GDSII real: not a finite number");
    if (v == 0.0) return b;
    const bool negative = std::signbit(v);
    int e2 = 0;
    const double f = std::frexp(std::fabs(v), &e2);  // |v| = f * 2^e2, 0.5 <= f < 1
    // Smallest power of 16 not below 2^e2; the 0..3 bit shift keeps the
    // fraction normalised (top nibble non-zero).
    int e16 = e2 >= 0 ? (e2 + 3) / 4 : -((-e2) / 4);
    const int shift = 4 * e16 - e2;
    // f has 53 significant bits and 56 - shift >= 53, so this is exact.
    auto mant = static_cast<std::uint64_t>(std::ldexp(f, 56 - shift));
    int exp = e16 + 64;
    if (exp > 127) throw std::overflow_error("GDSII real: magnitude too large");
    while (exp < 0 && mant != 0) {  // below the smallest normal value: denormalise
        mant >>= 4;
        ++exp;
    }
    if (mant == 0) return b;
    b[0] = static_cast<std::uint8_t>((negative ? 0x80 : 0x00) | exp);
    for (int i = 7; i >= 1; --i) {
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(mant);
        mant >>= 8;
    }
    return b;
}

// ---------------------------------------------------------------------------
// Records

template <ByteSink Out>
inline void write_record_header(Out& out, std::size_t total_length, std::uint8_t record_type,
                                std::uint8_t data_type) {
    if (total_length > kMaxRecordSize || total_length % 2 != 0 || total_length < 4)
        throw std::length_error("GDSII record length must be even and 4..65534");
    std::uint8_t h[4];
    store_be16(h, static_cast<std::uint16_t>(total_length));
    h[2] = record_type;
    h[3] = data_type;
    out.put(h, 4);
}

template <ByteSink Out>
inline void write_nodata(Out& out, std::uint8_t record_type) {
    write_record_header(out, 4, record_type, dt::NODATA);
}

// A record of `count` big-endian words of Width bytes, word(i) giving the
// i-th. The words go through a small stack buffer so that long XY records
// cost few put calls.
template <std::size_t Width, ByteSink Out, class Word>
inline void write_words(Out& out, std::uint8_t record_type, std::uint8_t data_type, std::size_t count,
                        Word word) {
    static_assert(Width == 2 || Width == 4);
    write_record_header(out, 4 + Width * count, record_type, data_type);
    std::uint8_t buf[512];
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if constexpr (Width == 2) {
            store_be16(buf + n, static_cast<std::uint16_t>(word(i)));
        } else {
            store_be32(buf + n, static_cast<std::uint32_t>(word(i)));
        }
        n += Width;
        if (n == sizeof buf) {
            out.put(buf, n);
            n = 0;
        }
    }
    if (n) out.put(buf, n);
}

template <ByteSink Out>
inline void write_bitarray(Out& out, std::uint8_t record_type, std::uint16_t bits) {
    write_words<2>(out, record_type, dt::BITARRAY, 1, [bits](std::size_t) { return bits; });
}

template <ByteSink Out>
inline void write_int16(Out& out, std::uint8_t record_type, std::initializer_list<std::int16_t> values) {
    write_words<2>(out, record_type, dt::INT2, values.size(), [&](std::size_t i) { return values.begin()[i]; });
}

template <ByteSink Out>
inline void write_int32(Out& out, std::uint8_t record_type, std::int32_t value) {
    write_words<4>(out, record_type, dt::INT4, 1, [value](std::size_t) { return value; });
}

// XY: the points as x, y pairs. `closed` repeats the first point at the end,
// as a BOUNDARY requires.
template <ByteSink Out>
inline void write_xy(Out& out, std::span<const Point> points, bool closed = false) {
    write_words<4>(out, rec::XY, dt::INT4, 2 * (points.size() + (closed ? 1 : 0)), [&](std::size_t i) {
        const Point& p = points[i / 2 < points.size() ? i / 2 : 0];
        return i % 2 ? p.y : p.x;
    });
}

// ASCII data is NUL-padded to an even length, as record lengths must be even.
template <ByteSink Out>
inline void write_ascii(Out& out, std::uint8_t record_type, std::string_view s) {
    const std::size_t padded = s.size() + (s.size() % 2);
    write_record_header(out, 4 + padded, record_type, dt::ASCII);
    if (!s.empty()) out.put(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    if (padded != s.size()) {
        const std::uint8_t nul = 0;
        out.put(&nul, 1);
    }
}

template <ByteSink Out>
inline void write_real8(Out& out, std::uint8_t record_type, std::initializer_list<double> values) {
    write_record_header(out, 4 + 8 * values.size(), record_type, dt::REAL8);
    for (double v : values) {
        const auto b = encode_real8(v);
        out.put(b.data(), b.size());
    }
}

// ---------------------------------------------------------------------------
// Library and structure framing

// BGNLIB and BGNSTR each carry two dates; fixed ones keep generated files
// byte-for-byte reproducible.
template <ByteSink Out>
inline void write_fixed_dates(Out& out, std::uint8_t record_type) {
    write_int16(out, record_type, {2000, 1, 1, 0, 0, 0, 2000, 1, 1, 0, 0, 0});
}

// HEADER (stream version 600), BGNLIB, LIBNAME, UNITS (database unit of
// 1e-3 user units, 1e-9 m).
template <ByteSink Out>
inline void begin_library(Out& out, std::string_view name) {
    write_int16(out, rec::HEADER, {600});
    write_fixed_dates(out, rec::BGNLIB);
    write_ascii(out, rec::LIBNAME, name);
    write_real8(out, rec::UNITS, {1e-3, 1e-9});
}

template <ByteSink Out>
inline void end_library(Out& out) {
    write_nodata(out, rec::ENDLIB);
}

// BGNSTR, STRNAME.
template <ByteSink Out>
inline void begin_structure(Out& out, std::string_view name) {
    write_fixed_dates(out, rec::BGNSTR);
    write_ascii(out, rec::STRNAME, name);
}

template <ByteSink Out>
inline void end_structure(Out& out) {
    write_nodata(out, rec::ENDSTR);
}

// Zeros after `size_so_far` bytes up to a whole number of blocks.
template <ByteSink Out>
inline void write_padding(Out& out, std::uint64_t size_so_far) {
    static constexpr std::uint8_t zeros[256] = {};
    const std::uint64_t rem = size_so_far % kBlockSize;
    std::size_t n = rem == 0 ? 0 : static_cast<std::size_t>(kBlockSize - rem);
    while (n) {
        const std::size_t k = n < sizeof zeros ? n : sizeof zeros;
        out.put(zeros, k);
        n -= k;
    }
}

// ---------------------------------------------------------------------------
// Elements

// STRANS bit 0 (the most significant bit of the word): reflect about x
// before rotating.
inline constexpr std::uint16_t kStransReflect = 0x8000;

struct Strans {
    bool reflect = false;
    std::optional<double> mag;    // MAG record written only when set
    std::optional<double> angle;  // ANGLE record (degrees, counter-clockwise) only when set
};

template <ByteSink Out>
inline void write_strans(Out& out, const Strans& s) {
    write_bitarray(out, rec::STRANS, s.reflect ? kStransReflect : std::uint16_t{0});
    if (s.mag) write_real8(out, rec::MAG, {*s.mag});
    if (s.angle) write_real8(out, rec::ANGLE, {*s.angle});
}

template <ByteSink Out>
inline void write_layer_datatype(Out& out, std::int16_t layer, std::int16_t datatype) {
    write_int16(out, rec::LAYER, {layer});
    write_int16(out, rec::DATATYPE, {datatype});
}

// BOUNDARY: `vertices` are the n distinct corners; XY holds n + 1 points,
// the last a copy of the first.
template <ByteSink Out>
inline void write_boundary(Out& out, std::int16_t layer, std::int16_t datatype, std::span<const Point> vertices) {
    if (vertices.empty()) throw std::invalid_argument("BOUNDARY needs at least one vertex");
    write_nodata(out, rec::BOUNDARY);
    write_layer_datatype(out, layer, datatype);
    write_xy(out, vertices, true);
    write_nodata(out, rec::ENDEL);
}

// PATH: pathtype 0 flush, 1 round, 2 half-width extension (4 would need
// BGNEXTN/ENDEXTN, not written here). A negative width is absolute.
template <ByteSink Out>
inline void write_path(Out& out, std::int16_t layer, std::int16_t datatype, std::int16_t pathtype,
                       std::int32_t width, std::span<const Point> points) {
    write_nodata(out, rec::PATH);
    write_layer_datatype(out, layer, datatype);
    write_int16(out, rec::PATHTYPE, {pathtype});
    write_int32(out, rec::WIDTH, width);
    write_xy(out, points);
    write_nodata(out, rec::ENDEL);
}

// PRESENTATION word: font in bits 10-11, vertical justification in 12-13
// (0 top, 1 middle, 2 bottom), horizontal in 14-15 (0 left, 1 centre, 2 right).
inline constexpr std::uint16_t presentation(unsigned font, unsigned vjust, unsigned hjust) {
    return static_cast<std::uint16_t>(((font & 3u) << 4) | ((vjust & 3u) << 2) | (hjust & 3u));
}

// TEXT: LAYER TEXTTYPE PRESENTATION [STRANS [MAG] [ANGLE]] XY STRING ENDEL
// (the format puts XY before STRING).
template <ByteSink Out>
inline void write_text(Out& out, std::int16_t layer, std::int16_t texttype, Point position, std::string_view text,
                       std::uint16_t presentation_bits, const std::optional<Strans>& strans) {
    write_nodata(out, rec::TEXT);
    write_int16(out, rec::LAYER, {layer});
    write_int16(out, rec::TEXTTYPE, {texttype});
    write_bitarray(out, rec::PRESENTATION, presentation_bits);
    if (strans) write_strans(out, *strans);
    write_xy(out, {&position, 1});
    write_ascii(out, rec::STRING, text);
    write_nodata(out, rec::ENDEL);
}

// SREF: SNAME [STRANS [MAG] [ANGLE]] XY ENDEL.
template <ByteSink Out>
inline void write_sref(Out& out, std::string_view sname, Point position, const std::optional<Strans>& strans) {
    write_nodata(out, rec::SREF);
    write_ascii(out, rec::SNAME, sname);
    if (strans) write_strans(out, *strans);
    write_xy(out, {&position, 1});
    write_nodata(out, rec::ENDEL);
}

// How the COLROW record of an AREF is laid out on disk.
enum class ColrowForm {
    sound,      // 00 08 13 02, cols and rows as 2-byte words: 8 bytes
    defective,  // 00 08 13 02, cols and rows as 4-byte words: 12 bytes, length word wrong
};

// The counts of the sound form are unsigned on disk: 32768..65535 fit its
// words even though the data type is INT2. The defective form keeps the
// length word of the sound one and holds any 32-bit counts.
template <ByteSink Out>
inline void write_colrow(Out& out, std::uint32_t cols, std::uint32_t rows, ColrowForm form) {
    std::uint8_t b[12];
    store_be16(b, 8);
    b[2] = rec::COLROW;
    b[3] = dt::INT2;
    if (form == ColrowForm::sound) {
        if (cols > 0xFFFF || rows > 0xFFFF) throw std::out_of_range("COLROW count does not fit 16 bits");
        store_be16(b + 4, static_cast<std::uint16_t>(cols));
        store_be16(b + 6, static_cast<std::uint16_t>(rows));
        out.put(b, 8);
    } else {
        store_be32(b + 4, cols);
        store_be32(b + 8, rows);
        out.put(b, 12);
    }
}

// The three AREF reference points: origin, origin displaced by cols column
// steps, origin displaced by rows row steps. Throws if one leaves int32.
inline std::array<Point, 3> aref_points(Point origin, std::uint32_t cols, std::uint32_t rows, Point col_step,
                                        Point row_step) {
    auto coord = [](std::int64_t base, std::int64_t count, std::int64_t step) {
        const std::int64_t v = base + count * step;
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            throw std::out_of_range("AREF reference point outside 32-bit coordinates");
        return static_cast<std::int32_t>(v);
    };
    return {origin,
            Point{coord(origin.x, cols, col_step.x), coord(origin.y, cols, col_step.y)},
            Point{coord(origin.x, rows, row_step.x), coord(origin.y, rows, row_step.y)}};
}

// Bytes gathered in memory, to be written more than once.
struct ByteBuffer {
    std::vector<std::uint8_t> bytes;
    void put(const std::uint8_t* p, std::size_t n) { bytes.insert(bytes.end(), p, p + n); }
};

// What an AREF element holds besides its name, counts and points.
struct ArefExtras {
    std::optional<Strans> strans;
    bool elflags = false; // an ELFLAGS record (template data off)
    bool plex = false;    // a PLEX record
    int properties = 0;   // PROPATTR and PROPVALUE pairs after XY
};

// The largest count a COLROW holds (a signed 2-byte integer), and the
// largest AREF element that strmfix writes as several.
inline constexpr std::int64_t kMaxColrowCount = 32767;
inline constexpr std::size_t kMaxSplitElement = std::size_t{1} << 20;

// The pieces of at most 32767 x 32767 that place the instances of a
// cols x rows array with the points `pts`, row runs outer, column runs
// inner: each its counts and its three points. Empty when strmfix keeps the
// array whole: no count over 32767, a count of 0 or below (as a signed
// 32-bit number), steps that do not divide the displacements, or a piece
// with a coordinate outside 32 bits.
struct ArrayPiece {
    std::uint16_t cols, rows;
    std::array<Point, 3> points;
};
inline std::vector<ArrayPiece> split_array(std::uint32_t cols_word, std::uint32_t rows_word,
                                           const std::array<Point, 3>& pts) {
    const std::int64_t cols = static_cast<std::int32_t>(cols_word), rows = static_cast<std::int32_t>(rows_word);
    if ((cols <= kMaxColrowCount && rows <= kMaxColrowCount) || cols <= 0 || rows <= 0) return {};
    const std::int64_t dcx = std::int64_t{pts[1].x} - pts[0].x, dcy = std::int64_t{pts[1].y} - pts[0].y;
    const std::int64_t drx = std::int64_t{pts[2].x} - pts[0].x, dry = std::int64_t{pts[2].y} - pts[0].y;
    if (dcx % cols || dcy % cols || drx % rows || dry % rows) return {};
    const std::int64_t csx = dcx / cols, csy = dcy / cols, rsx = drx / rows, rsy = dry / rows;
    std::vector<ArrayPiece> pieces;
    auto fits = [](std::int64_t v) {
        return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
    };
    for (std::int64_t r0 = 0; r0 < rows; r0 += kMaxColrowCount) {
        for (std::int64_t c0 = 0; c0 < cols; c0 += kMaxColrowCount) {
            const std::int64_t nc = std::min(kMaxColrowCount, cols - c0), nr = std::min(kMaxColrowCount, rows - r0);
            const std::int64_t x = pts[0].x + c0 * csx + r0 * rsx, y = pts[0].y + c0 * csy + r0 * rsy;
            const std::int64_t v[6] = {x, y, x + nc * csx, y + nc * csy, x + nr * rsx, y + nr * rsy};
            for (const std::int64_t c : v)
                if (!fits(c)) return {};
            pieces.push_back({static_cast<std::uint16_t>(nc), static_cast<std::uint16_t>(nr),
                              {Point{static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1])},
                               Point{static_cast<std::int32_t>(v[2]), static_cast<std::int32_t>(v[3])},
                               Point{static_cast<std::int32_t>(v[4]), static_cast<std::int32_t>(v[5])}}});
        }
    }
    return pieces;
}

// How an AREF element is written: as a sound writer would (8-byte COLROW,
// counts of at most 65535), with the 4-byte counts of the defective
// writers, or as strmfix must repair the defective form (split into pieces
// where split_array finds them, else the low 16 bits of each count).
enum class ArefForm { sound, defective, repaired };

// AREF [ELFLAGS] [PLEX] SNAME [STRANS [MAG] [ANGLE]] COLROW XY(3)
// {PROPATTR PROPVALUE} ENDEL. Returns how many AREF elements were written.
template <ByteSink Out>
inline std::size_t write_aref_element(Out& out, std::string_view sname, std::uint32_t cols, std::uint32_t rows,
                                      const std::array<Point, 3>& pts, const ArefExtras& extras, ArefForm form) {
    ByteBuffer before, after;
    write_nodata(before, rec::AREF);
    if (extras.elflags) write_bitarray(before, rec::ELFLAGS, 0);
    if (extras.plex) write_int32(before, rec::PLEX, 42);
    write_ascii(before, rec::SNAME, sname);
    if (extras.strans) write_strans(before, *extras.strans);
    for (int i = 0; i < extras.properties; ++i) {
        write_int16(after, rec::PROPATTR, {static_cast<std::int16_t>(i + 1)});
        char value[] = "NET_A";
        value[4] = static_cast<char>('A' + i % 26);
        write_ascii(after, rec::PROPVALUE, value);
    }
    write_nodata(after, rec::ENDEL);
    auto element = [&](std::uint32_t c, std::uint32_t r, const std::array<Point, 3>& points, ColrowForm colrow) {
        out.put(before.bytes.data(), before.bytes.size());
        write_colrow(out, c, r, colrow);
        write_xy(out, points);
        out.put(after.bytes.data(), after.bytes.size());
    };
    if (form == ArefForm::repaired) {
        const std::size_t size = before.bytes.size() + 12 + 28 + after.bytes.size();
        const std::vector<ArrayPiece> pieces =
            size <= kMaxSplitElement ? split_array(cols, rows, pts) : std::vector<ArrayPiece>{};
        for (const ArrayPiece& piece : pieces) element(piece.cols, piece.rows, piece.points, ColrowForm::sound);
        if (!pieces.empty()) return pieces.size();
        element(cols & 0xFFFF, rows & 0xFFFF, pts, ColrowForm::sound);
        return 1;
    }
    element(cols, rows, pts, form == ArefForm::sound ? ColrowForm::sound : ColrowForm::defective);
    return 1;
}

// AREF: SNAME [STRANS [MAG] [ANGLE]] COLROW XY(3) ENDEL.
template <ByteSink Out>
inline void write_aref(Out& out, std::string_view sname, std::uint32_t cols, std::uint32_t rows, Point origin,
                       Point col_step, Point row_step, ColrowForm form, const std::optional<Strans>& strans) {
    write_aref_element(out, sname, cols, rows, aref_points(origin, cols, rows, col_step, row_step),
                       ArefExtras{strans}, form == ColrowForm::sound ? ArefForm::sound : ArefForm::defective);
}

}  // namespace gdsgen
