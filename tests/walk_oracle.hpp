// A second, deliberately plain record walk: word by word over the whole input
// held in memory, no blocks, no holding back, no copying in place. It is the
// model that the real copier is compared with (property test, fuzzer), so it
// must stay short enough to check by eye against the rules of the repair.
#pragma once

#include "gds_bytes.hpp"
#include "memory_io.hpp"
#include "walk/record_copier.hpp"
#include "io/threaded_sink.hpp"
#include "walk/gds_records.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace strmfix::testing {

struct OracleRepair {
    std::uint64_t offset;
    std::uint32_t columns;
    std::uint32_t rows;
    std::uint64_t arrays = 0; // the AREF elements a split element became
    // Not split with a count over 32767: why, and the arrays a split over
    // the limit would need.
    KeptWhy why = KeptWhy::none;
    std::uint64_t needed = 0;
    // A well-formed 8-byte COLROW read unsigned, with --split-unsigned: its
    // array split or told as left; no repair of the COLROW.
    bool well_formed = false;
};

// Outputs beyond this size are not modelled: an element split into millions
// of pieces is left to the tests that pick it. Nor are arrays of more
// pieces than this, whose every piece the model would look at.
inline constexpr std::size_t oracle_output_limit = std::size_t{64} << 20;
inline constexpr std::uint64_t oracle_arrays_limit = std::uint64_t{1} << 22;

struct OracleResult {
    Bytes output;
    std::vector<OracleRepair> repairs;
    RunEnd end = RunEnd::clean;
    std::uint64_t record_offset = 0; // for RunEnd::inside_record
    // A length word of 1, or of 0 with anything but zero bytes after it.
    bool unchecked_rest = false;
    std::uint64_t unchecked_offset = 0;
    std::uint16_t unchecked_length = 0;
    bool too_large = false; // the output would pass oracle_output_limit
    // The first four bytes (zero where fewer), how many there were, and
    // whether the end is clean with an ENDLIB (length word 4) as the last
    // record before the end or before a length word of 0 or 1.
    std::uint32_t first_head = 0;
    std::uint8_t first_head_size = 0;
    bool ends_with_endlib = false;
    // Elements whose well-formed COLROW holds a count over 32767 read unsigned,
    // and, without --split-unsigned, those that it would keep too.
    std::uint64_t unsigned_count = 0;
    std::uint64_t unsigned_kept = 0;
    // The records the stream's rules look at, as the walk frames them:
    // over 32767 bytes, or BGNLIB, BGNSTR, STRNAME, SNAME (length word 4 or
    // more) with their data. A record cut by the end of the input is among
    // them only when over 32767 bytes and none of those four.
    struct Watched {
        std::uint64_t offset;
        std::uint32_t head;
        Bytes data;
    };
    std::vector<Watched> watched;
    // The input ends in zero padding after a length word of 0 from here.
    std::optional<std::uint64_t> zero_padding;
    std::uint64_t padding_bytes = 0;
};

// The type words of the records the rules read, as the format has them.
inline constexpr std::uint32_t oracle_bgnlib = 0x0102, oracle_bgnstr = 0x0502, oracle_strname = 0x0606,
                               oracle_sname = 0x1206;
inline bool oracle_reads(std::uint32_t type) {
    return type == oracle_bgnlib || type == oracle_bgnstr || type == oracle_strname || type == oracle_sname;
}
// The record with this head at `pos`, of which `have` bytes are in the
// input, into r.watched when the rules look at it.
inline void oracle_watch(const Bytes& in, std::size_t pos, std::size_t have, OracleResult& r) {
    if (have < 4) return;
    const std::uint32_t length = (in[pos] << 8) | in[pos + 1];
    const std::uint32_t type = (in[pos + 2] << 8) | in[pos + 3];
    const bool reads = length >= 4 && oracle_reads(type);
    if (length <= 32767 && !reads) return;
    const std::size_t whole = length & ~1U;
    if (reads && have < whole) return; // cut: its data never whole
    Bytes data;
    if (reads) data.assign(in.begin() + static_cast<std::ptrdiff_t>(pos + 4), in.begin() + static_cast<std::ptrdiff_t>(pos + whole));
    r.watched.push_back({pos, (length << 16) | type, std::move(data)});
}

// The findings of the stream's rules, worked out plainly from the records
// the model saw: (kind, offset, count, name) in the order of the input.
struct OracleFinding {
    std::size_t kind; // as StreamRule orders them
    std::uint64_t offset;
    std::uint64_t count;
    std::string name;
    bool operator==(const OracleFinding&) const = default;
};
struct OracleRules {
    std::vector<OracleFinding> findings;
    std::uint64_t structures = 0;
    std::vector<std::string> top;
    std::uint64_t top_total = 0;
    std::uint64_t dates_to_set = 0;
};
inline OracleRules oracle_rules(const OracleResult& r, const SplitRules& rules) {
    enum { long_record, bad_date, duplicate, undefined, padding, characters, after_endlib };
    OracleRules o;
    struct Name {
        std::vector<std::uint64_t> defined;
        std::vector<std::uint64_t> referred;
    };
    std::map<std::string, Name> names;
    for (const OracleResult::Watched& w : r.watched) {
        const std::uint32_t length = w.head >> 16, type = w.head & 0xFFFF;
        if (length > 32767) o.findings.push_back({long_record, w.offset, length, ""});
        if (type == oracle_bgnlib || type == oracle_bgnstr) {
            bool bad = false;
            for (std::size_t d = 0; d < 2 && 12 * d + 12 <= w.data.size(); ++d) {
                std::uint32_t v[6];
                bool zero = true;
                for (int k = 0; k < 6; ++k) {
                    v[k] = (w.data[12 * d + 2 * k] << 8) | w.data[12 * d + 2 * k + 1];
                    zero = zero && v[k] == 0;
                }
                if (!zero && (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 59))
                    bad = true;
            }
            if (bad) o.findings.push_back({bad_date, w.offset, type >> 8, ""});
            if (rules.set_dates && length == 28) {
                bool same = w.data.size() == 24;
                for (std::size_t k = 0; same && k < 12; ++k)
                    same = ((w.data[2 * k] << 8) | w.data[2 * k + 1]) == (*rules.set_dates)[k % 6];
                if (!same) ++o.dates_to_set;
            }
        }
        if (type != oracle_strname && type != oracle_sname) continue;
        std::string name(w.data.begin(), w.data.end());
        while (!name.empty() && name.back() == '\0') name.pop_back();
        bool nul_inside = false;
        for (std::size_t k = 0; k + 1 < w.data.size(); ++k) nul_inside = nul_inside || w.data[k] == 0;
        if (nul_inside) o.findings.push_back({padding, w.offset, 0, name});
        if (type == oracle_strname) {
            bool odd = false;
            for (const char c : name) odd = odd || static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E;
            if (odd) o.findings.push_back({characters, w.offset, 0, name});
            names[name].defined.push_back(w.offset);
        } else {
            names[name].referred.push_back(w.offset);
        }
    }
    std::vector<std::pair<std::uint64_t, std::string>> tops;
    bool any_defined = false;
    for (const auto& [name, seen] : names) any_defined = any_defined || !seen.defined.empty();
    for (const auto& [name, seen] : names) {
        if (seen.defined.size() >= 2) o.findings.push_back({duplicate, seen.defined[1], 0, name});
        if (seen.defined.empty() && any_defined) o.findings.push_back({undefined, seen.referred.front(), 0, name});
        if (!seen.defined.empty()) ++o.structures;
        if (!seen.defined.empty() && seen.referred.empty()) tops.emplace_back(seen.defined.front(), name);
    }
    if (r.zero_padding && r.ends_with_endlib && r.end == RunEnd::clean)
        o.findings.push_back({after_endlib, *r.zero_padding, r.padding_bytes, ""});
    std::sort(tops.begin(), tops.end());
    o.top_total = tops.size();
    for (std::size_t k = 0; k < tops.size() && k < 1000; ++k) o.top.push_back(tops[k].second);
    std::sort(o.findings.begin(), o.findings.end(), [](const OracleFinding& a, const OracleFinding& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.kind < b.kind;
    });
    return o;
}

// What the model finds of an AREF element that is not split: why, when its
// COLROW calls for a split, and where that COLROW is.
struct OracleKept {
    KeptWhy why = KeptWhy::none;
    std::size_t colrow = 0;
    std::uint64_t needed = 0;
    bool well_formed = false; // a well-formed COLROW with a count over 32767 read unsigned
    std::uint32_t columns = 0, rows = 0;
    bool cut = false; // the input ends before the verdict
};

// The element whose AREF record starts at `pos`, written as pieces of at most
// 32767 x 32767, if it is one to split: AREF, then only ELFLAGS (type word
// 0x2601), PLEX (0x2F03), SNAME (0x1206), STRANS (0x1A01), MAG (0x1B05),
// ANGLE (0x1C05), each of even length 4 or more; a COLROW the walk repairs
// with a count over 32767 and both counts positive, read signed; an XY of 28
// bytes whose displacements divide exactly; only PROPATTR (0x2B02) and
// PROPVALUE (0x2C06), even and 4 or more; ENDEL; all within 1 MiB (the
// COLROW is sought however far it lies); every coordinate of every piece
// within 32 bits; at most rules.max_arrays pieces. With rules.split_unsigned,
// a well-formed 8-byte COLROW whose counts, read unsigned, are over 32767 is
// split alike; without, it is judged alike and kept, why none where the
// option would split it. Returns false when it is not split, with `kept`
// saying why; `end` is where the element ends.
inline bool oracle_split(const Bytes& in, std::size_t pos, const SplitRules& rules, Bytes& pieces, std::size_t& end,
                         OracleRepair& repair, bool& too_large, OracleKept& kept) {
    namespace rec = gdsii::record;
    namespace dt = gdsii::data;
    using gdsii::type_word;
    const std::size_t size = in.size();
    const std::size_t limit = pos + (std::size_t{1} << 20); // the element must end by here
    auto word_at = [&](std::size_t at) -> std::uint32_t { return (in[at] << 8) | in[at + 1]; };
    auto int4_at = [&](std::size_t at) -> std::int64_t {
        return static_cast<std::int32_t>((word_at(at) << 16) | word_at(at + 2));
    };
    bool counted = false; // past the counts: an element too long is kept as over_size
    auto missing = [&](std::size_t at, std::size_t n) {
        if (counted && at + n > limit) {
            kept.why = KeptWhy::over_size;
            return true;
        }
        kept.cut = at + n > size;
        return kept.cut;
    };
    auto keep = [&](KeptWhy why) {
        kept.why = why;
        return false;
    };
    std::size_t at = pos + 4;
    bool stray = false;
    for (;;) {
        if (missing(at, 4)) return false;
        const std::uint32_t length = word_at(at), type = in[at + 2], word = word_at(at + 2);
        if (length == gdsii::colrow_size && word == type_word(rec::COLROW, dt::INT2)) break;
        if (length < 4) return false;
        // After a record that does not belong, the COLROW is sought to say why,
        // up to the next record that ends or lies outside an element.
        if (stray && (type <= rec::TEXT || type == rec::ENDEL || type == rec::NODE || type == rec::BOX)) return false;
        if (length % 2 != 0 ||
            !(word == type_word(rec::ELFLAGS, dt::BITARRAY) || word == type_word(rec::PLEX, dt::INT4) ||
              word == type_word(rec::SNAME, dt::ASCII) || word == type_word(rec::STRANS, dt::BITARRAY) ||
              word == type_word(rec::MAG, dt::REAL8) || word == type_word(rec::ANGLE, dt::REAL8)))
            stray = true;
        at += length & ~1U;
    }
    const std::size_t colrow = at;
    kept.colrow = colrow;
    if (missing(at, 12)) return false;
    const std::uint32_t w1 = word_at(at + 4), w2 = word_at(at + 6), w3 = word_at(at + 8), w4 = word_at(at + 10);
    const bool repaired = (w1 == 0 && w3 == 0) || !(w3 == gdsii::aref_xy_size && w4 == type_word(rec::XY, dt::INT4));
    const bool well_formed = !repaired; // 2-byte counts, read unsigned
    const std::int64_t columns = well_formed ? std::int64_t{w1} : std::int64_t{static_cast<std::int32_t>((w1 << 16) | w2)};
    const std::int64_t rows = well_formed ? std::int64_t{w2} : std::int64_t{static_cast<std::int32_t>((w3 << 16) | w4)};
    if (well_formed ? (w1 <= 32767 && w2 <= 32767) : (((w1 << 16) | w2) <= 32767 && ((w3 << 16) | w4) <= 32767))
        return false;
    if (well_formed) {
        kept.well_formed = true;
        kept.columns = w1;
        kept.rows = w2;
    }
    counted = true;
    if (columns <= 0 || rows <= 0) return keep(KeptWhy::count_below_1);
    if (stray) return keep(KeptWhy::stray_record);
    at += well_formed ? 8 : 12;
    if (missing(at, 28)) return false;
    if (word_at(at) != gdsii::aref_xy_size || word_at(at + 2) != type_word(rec::XY, dt::INT4))
        return keep(KeptWhy::no_xy);
    const std::int64_t x1 = int4_at(at + 4), y1 = int4_at(at + 8), x2 = int4_at(at + 12), y2 = int4_at(at + 16),
                       x3 = int4_at(at + 20), y3 = int4_at(at + 24);
    if ((x2 - x1) % columns != 0 || (y2 - y1) % columns != 0 || (x3 - x1) % rows != 0 || (y3 - y1) % rows != 0)
        return keep(KeptWhy::steps_inexact);
    const std::int64_t csx = (x2 - x1) / columns, csy = (y2 - y1) / columns;
    const std::int64_t rsx = (x3 - x1) / rows, rsy = (y3 - y1) / rows;
    const std::uint64_t arrays = static_cast<std::uint64_t>(((columns + 32766) / 32767) * ((rows + 32766) / 32767));
    if (arrays > oracle_arrays_limit) {
        too_large = true;
        return false;
    }
    // Every point of every piece, as the pieces are laid out below.
    auto points_of = [&](std::int64_t r0, std::int64_t c0) {
        const std::int64_t nc = std::min<std::int64_t>(32767, columns - c0);
        const std::int64_t nr = std::min<std::int64_t>(32767, rows - r0);
        const std::int64_t ox = x1 + c0 * csx + r0 * rsx, oy = y1 + c0 * csy + r0 * rsy;
        return std::array<std::int64_t, 6>{ox, oy, ox + nc * csx, oy + nc * csy, ox + nr * rsx, oy + nr * rsy};
    };
    for (std::int64_t r0 = 0; r0 < rows; r0 += 32767)
        for (std::int64_t c0 = 0; c0 < columns; c0 += 32767)
            for (const std::int64_t v : points_of(r0, c0))
                if (v < INT32_MIN || v > INT32_MAX) return keep(KeptWhy::past_32_bits);
    if (arrays > rules.max_arrays) {
        kept.needed = arrays;
        return keep(KeptWhy::over_limit);
    }
    const std::size_t after_xy = at + 28;
    at = after_xy;
    for (;;) { // PROPATTR, PROPVALUE, then ENDEL
        if (missing(at, 4)) return false;
        const std::uint32_t length = word_at(at), word = word_at(at + 2);
        if (length == 4 && word == type_word(rec::ENDEL, dt::NODATA)) break;
        if (length < 4 || length % 2 != 0 ||
            !(word == type_word(rec::PROPATTR, dt::INT2) || word == type_word(rec::PROPVALUE, dt::ASCII)))
            return keep(KeptWhy::stray_record);
        at += length;
    }
    end = at + 4;
    if (well_formed && !rules.split_unsigned) return false; // the option would split it

    const std::size_t piece_size = (colrow - pos) + 8 + 28 + (end - after_xy);
    if (arrays * piece_size > oracle_output_limit) {
        too_large = true;
        return false;
    }
    pieces.clear();
    auto put_int4 = [&](std::int64_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) pieces.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    for (std::int64_t r0 = 0; r0 < rows; r0 += 32767) {
        for (std::int64_t c0 = 0; c0 < columns; c0 += 32767) {
            const std::int64_t nc = std::min<std::int64_t>(32767, columns - c0);
            const std::int64_t nr = std::min<std::int64_t>(32767, rows - r0);
            pieces.insert(pieces.end(), in.begin() + static_cast<std::ptrdiff_t>(pos),
                          in.begin() + static_cast<std::ptrdiff_t>(colrow));
            pieces.insert(pieces.end(), {0x00, 0x08, 0x13, 0x02, static_cast<std::uint8_t>(nc >> 8),
                                         static_cast<std::uint8_t>(nc), static_cast<std::uint8_t>(nr >> 8),
                                         static_cast<std::uint8_t>(nr), 0x00, 0x1C, 0x10, 0x03});
            for (const std::int64_t v : points_of(r0, c0)) put_int4(v);
            pieces.insert(pieces.end(), in.begin() + static_cast<std::ptrdiff_t>(after_xy),
                          in.begin() + static_cast<std::ptrdiff_t>(end));
        }
    }
    repair = {colrow, static_cast<std::uint32_t>(columns), static_cast<std::uint32_t>(rows), arrays};
    repair.well_formed = well_formed;
    return true;
}

inline OracleResult oracle_walk(const Bytes& in, const SplitRules& rules = {}) {
    namespace rec = gdsii::record;
    namespace dt = gdsii::data;
    using gdsii::type_word;
    OracleResult r;
    OracleKept pending; // the last element kept with a why: its COLROW's repair tells it
    const std::size_t size = in.size();
    auto word_at = [&](std::size_t at) -> std::uint32_t { return (in[at] << 8) | in[at + 1]; };
    // The output is copied from the input with the dates set (--set-dates).
    Bytes dated = rules.set_dates ? in : Bytes{};
    const Bytes& source = rules.set_dates ? dated : in;
    auto copy = [&](std::size_t from, std::size_t to) {
        r.output.insert(r.output.end(), source.begin() + static_cast<std::ptrdiff_t>(from),
                        source.begin() + static_cast<std::ptrdiff_t>(to));
    };
    auto cut_at = [&](std::size_t record) {
        copy(record, size);
        r.end = RunEnd::inside_record;
        r.record_offset = record;
        r.ends_with_endlib = false;
        return r;
    };
    for (std::size_t at = 0; at < 4 && at < size; ++at) r.first_head |= std::uint32_t{in[at]} << (24 - 8 * at);
    r.first_head_size = static_cast<std::uint8_t>(std::min<std::size_t>(size, 4));

    std::size_t pos = 0; // start of the next record
    for (;;) {
        if (pos == size) return r;               // at a record boundary: clean
        if (size - pos < 2) return cut_at(pos);  // half a length word
        const std::uint32_t length = word_at(pos);
        if (length < 2) {                        // nothing more is framed: the rest as it is
            bool all_zero = true;
            for (std::size_t at = pos; at < size; ++at) all_zero = all_zero && in[at] == 0;
            if (length == 0 && all_zero) {
                r.zero_padding = pos;
                r.padding_bytes = size - pos;
            }
            // --trim-after-endlib leaves out zero padding after ENDLIB.
            if (!(rules.trim_after_endlib && r.ends_with_endlib && length == 0 && all_zero)) copy(pos, size);
            if (length == 1 || !all_zero) {      // not zero padding: unchecked
                r.unchecked_rest = true;
                r.unchecked_offset = pos;
                r.unchecked_length = static_cast<std::uint16_t>(length);
            }
            return r;
        }
        if (length == 4 && size - pos >= 4 && word_at(pos + 2) == type_word(rec::AREF, dt::NODATA)) {
            Bytes pieces;
            std::size_t end = 0;
            OracleRepair repair{};
            OracleKept kept;
            if (oracle_split(in, pos, rules, pieces, end, repair, r.too_large, kept)) {
                // The records of the element, its COLROW as the split reads it.
                for (std::size_t at = pos; at + 4 <= end;) {
                    const std::uint32_t record_length = word_at(at);
                    oracle_watch(in, at, end - at, r);
                    const bool colrow = record_length == 8 && word_at(at + 2) == type_word(rec::COLROW, dt::INT2);
                    at += colrow && !repair.well_formed ? 12 : std::max<std::size_t>(record_length & ~1U, 2);
                }
                r.output.insert(r.output.end(), pieces.begin(), pieces.end());
                r.repairs.push_back(repair);
                if (repair.well_formed) ++r.unsigned_count;
                r.ends_with_endlib = false; // ENDEL ends the element
                pos = end;
                continue;
            }
            if (r.too_large) return r;
            if (kept.well_formed && !kept.cut) {
                ++r.unsigned_count;
                if (!rules.split_unsigned && kept.why != KeptWhy::none) ++r.unsigned_kept;
                if (rules.split_unsigned || kept.why != KeptWhy::none)
                    r.repairs.push_back({kept.colrow, kept.columns, kept.rows, 0, kept.why, kept.needed, true});
            } else if (kept.why != KeptWhy::none) {
                pending = kept;
            }
        }
        if (length == gdsii::colrow_size && size - pos >= 4 && word_at(pos + 2) == type_word(rec::COLROW, dt::INT2)) {
            if (size - pos < 12) return cut_at(pos); // too short to decide
            const std::uint32_t w1 = word_at(pos + 4), w2 = word_at(pos + 6);
            const std::uint32_t w3 = word_at(pos + 8), w4 = word_at(pos + 10);
            const bool counts_fit = w1 == 0 && w3 == 0;
            const bool xy_follows = w3 == gdsii::aref_xy_size && w4 == type_word(rec::XY, dt::INT4); // already sound
            if (counts_fit || !xy_follows) {
                // Length and type words, then the low words of both counts.
                r.output.insert(r.output.end(), {0x00, 0x08, 0x13, 0x02});
                r.output.insert(r.output.end(), {static_cast<std::uint8_t>(w2 >> 8), static_cast<std::uint8_t>(w2),
                                                 static_cast<std::uint8_t>(w4 >> 8), static_cast<std::uint8_t>(w4)});
                r.repairs.push_back({pos, (w1 << 16) | w2, (w3 << 16) | w4});
                if (pending.why != KeptWhy::none && pending.colrow == pos) {
                    r.repairs.back().why = pending.why;
                    r.repairs.back().needed = pending.needed;
                    pending = {};
                }
                r.ends_with_endlib = false;
                pos += 12;
                continue;
            }
        }
        const std::size_t record_size = length & ~1U; // odd length: whole words only
        oracle_watch(in, pos, size - pos, r);
        if (rules.set_dates && length == 28 && size - pos >= 4 &&
            (word_at(pos + 2) == oracle_bgnlib || word_at(pos + 2) == oracle_bgnstr))
            for (std::size_t k = 0; k < 24 && pos + 4 + k < size; ++k) {
                const std::uint16_t w = (*rules.set_dates)[k / 2 % 6];
                dated[pos + 4 + k] = static_cast<std::uint8_t>(k % 2 == 0 ? w >> 8 : w & 0xFF);
            }
        if (size - pos < record_size) return cut_at(pos);
        copy(pos, pos + record_size);
        r.ends_with_endlib = length == 4 && word_at(pos + 2) == type_word(rec::ENDLIB, dt::NODATA);
        pos += record_size;
    }
}

// Describes every difference of a walk from the model's walk of `input`:
// its repairs as its listeners heard them (offset, counts, arrays, why an
// array was kept and the arrays it needed; with `numbered`, the index the
// run gave each), its counts of repairs, splits and lossy or unsigned
// counts, its end state and what it read. An empty string means they agree.
inline std::string compare_walk_with_oracle(const Bytes& input, const OracleResult& want,
                                            const std::vector<Repair>& repairs, const RunResult& got,
                                            bool numbered) {
    std::ostringstream diff;
    if (repairs.size() != want.repairs.size())
        diff << "repairs " << repairs.size() << " instead of " << want.repairs.size() << "; ";
    std::uint64_t lossy = 0, splits = 0, split_arrays = 0, over_limit = 0, colrows = 0;
    std::uint64_t unsigned_splits = 0, unsigned_split_arrays = 0;
    for (std::size_t i = 0; i < want.repairs.size(); ++i) {
        const OracleRepair& w = want.repairs[i];
        // The repairs of 12-byte COLROWs before this one.
        const std::uint64_t index = colrows;
        // A well-formed COLROW split under --split-unsigned is told apart
        // from the 12-byte ones.
        if (w.well_formed) {
            if (w.arrays > 0) ++unsigned_splits, unsigned_split_arrays += w.arrays;
        } else {
            ++colrows;
            if (w.arrays == 0 && (w.columns > 0xFFFF || w.rows > 0xFFFF)) ++lossy;
            if (w.arrays > 0) ++splits, split_arrays += w.arrays;
            if (w.why == KeptWhy::over_limit) ++over_limit;
        }
        if (i >= repairs.size()) continue;
        const Repair& g = repairs[i];
        if (g.offset != w.offset || (numbered && g.index != index) || g.columns != w.columns || g.rows != w.rows ||
            g.arrays != w.arrays || g.kept_why != w.why || g.arrays_needed != w.needed ||
            g.well_formed != w.well_formed)
            diff << "repair " << i << " is (" << g.offset << ", #" << g.index << ", " << g.columns << " x "
                 << g.rows << ", " << g.arrays << " arrays, kept " << static_cast<int>(g.kept_why) << " needing "
                 << g.arrays_needed << ") instead of (" << w.offset << ", " << w.columns << " x " << w.rows << ", "
                 << w.arrays << " arrays, kept " << static_cast<int>(w.why) << " needing " << w.needed << "); ";
    }
    if (got.split_count != splits || got.split_arrays != split_arrays)
        diff << "split " << got.split_count << " into " << got.split_arrays << " instead of " << splits << " into "
             << split_arrays << "; ";
    if (got.end != want.end)
        diff << "end " << static_cast<int>(got.end) << " instead of " << static_cast<int>(want.end) << "; ";
    if (want.end == RunEnd::inside_record && got.record_offset != want.record_offset)
        diff << "cut record at " << got.record_offset << " instead of " << want.record_offset << "; ";
    if (got.bytes_read != input.size()) diff << "read " << got.bytes_read << " of " << input.size() << "; ";
    if (got.colrow_count != colrows) diff << "colrow_count " << got.colrow_count << " instead of " << colrows << "; ";
    if (got.unsigned_count != want.unsigned_count || got.unsigned_kept_count != want.unsigned_kept ||
        got.unsigned_split_count != unsigned_splits || got.unsigned_split_arrays != unsigned_split_arrays)
        diff << "unsigned " << got.unsigned_count << " (kept " << got.unsigned_kept_count << "), split "
             << got.unsigned_split_count << " into " << got.unsigned_split_arrays << " instead of "
             << want.unsigned_count << " (kept " << want.unsigned_kept << "), " << unsigned_splits << " into "
             << unsigned_split_arrays << "; ";
    if (got.lossy_count != lossy) diff << "lossy_count " << got.lossy_count << " instead of " << lossy << "; ";
    if (got.over_limit_count != over_limit)
        diff << "over_limit_count " << got.over_limit_count << " instead of " << over_limit << "; ";
    if (got.unchecked_rest != want.unchecked_rest)
        diff << "unchecked_rest " << got.unchecked_rest << " instead of " << want.unchecked_rest << "; ";
    if (want.unchecked_rest &&
        (got.unchecked_offset != want.unchecked_offset || got.unchecked_length != want.unchecked_length))
        diff << "unchecked rest at " << got.unchecked_offset << " (length word " << got.unchecked_length
             << ") instead of " << want.unchecked_offset << " (" << want.unchecked_length << "); ";
    if (got.first_head != want.first_head || got.first_head_size != want.first_head_size)
        diff << "first head " << std::hex << got.first_head << std::dec << " of " << int{got.first_head_size}
             << " bytes instead of " << std::hex << want.first_head << std::dec << " of "
             << int{want.first_head_size} << "; ";
    if (got.ends_with_endlib != want.ends_with_endlib)
        diff << "ends_with_endlib " << got.ends_with_endlib << " instead of " << want.ends_with_endlib << "; ";
    return diff.str();
}

// Describes every difference of the rules' findings from the model's: the
// records a walk handed on, as `got` saw them, with the end of the walk.
inline std::string compare_rules_with_oracle(const OracleResult& want, const SplitRules& rules, StreamRules got,
                                             const RunResult& result) {
    if (result.padding_after_endlib())
        got.padding_after_endlib(result.padding_offset, result.bytes_read - result.padding_offset);
    got.finish();
    const OracleRules model = oracle_rules(want, rules);
    std::vector<OracleFinding> found;
    for (const RuleFinding& f : got.findings()) found.push_back({static_cast<std::size_t>(f.rule), f.offset, f.count, f.name});
    std::ostringstream diff;
    const auto describe = [](const std::vector<OracleFinding>& list) {
        std::ostringstream out;
        for (const OracleFinding& f : list) out << " " << rule_name(static_cast<StreamRule>(f.kind)) << "@" << f.offset << "/" << f.count;
        return out.str();
    };
    if (found != model.findings) diff << "findings" << describe(found) << " instead of" << describe(model.findings) << "; ";
    if (got.structures() != model.structures || got.top_structures() != model.top ||
        got.top_structures_total() != model.top_total)
        diff << "structures " << got.structures() << ", top " << got.top_structures_total() << " instead of "
             << model.structures << ", " << model.top_total << "; ";
    if (rules.set_dates && got.dates_to_set() != model.dates_to_set)
        diff << "dates to set " << got.dates_to_set() << " instead of " << model.dates_to_set << "; ";
    return diff.str();
}

// How the real copier is driven: the input in slices cycling through
// `slices`, blocks of `block_size`, the walk in the given shape; with
// `ring_blocks` 0 into the plain in-memory sink, otherwise into the tool's
// threaded sink over a ring of that many blocks, with or without its thread.
struct CopierSetup {
    std::vector<std::size_t> slices;
    std::size_t block_size;
    std::size_t ring_blocks = 0;
    Threading threading = Threading::writer_thread;
    WalkShape shape{};
    SplitRules rules{};
};

// Runs the real copier on `input` and describes every difference from the
// oracle; an empty string means they agree in output bytes, repairs (offset,
// index, counts) and end state.
inline std::string compare_with_oracle(const Bytes& input, const CopierSetup& setup) {
    const OracleResult want = oracle_walk(input, setup.rules);
    if (want.too_large) return "";
    SlicedSource source(input, setup.slices);
    RecordingListener listener;
    listener.rules = StreamRules(setup.rules.set_dates);
    RunResult got;
    Bytes output;
    int finish_calls = 0;
    if (setup.ring_blocks == 0) {
        MemorySink sink(setup.block_size);
        got = run_copy(source, sink, listener, setup.shape, setup.rules);
        output = std::move(sink.output);
        finish_calls = sink.finish_calls;
    } else {
        MemoryWriter writer;
        ThreadedSink sink(writer, setup.block_size, setup.ring_blocks, setup.threading);
        got = run_copy(source, sink, listener, setup.shape, setup.rules);
        output = std::move(writer.output);
        finish_calls = writer.close_calls;
    }
    std::ostringstream diff;
    if (output != want.output) {
        std::size_t at = 0;
        while (at < output.size() && at < want.output.size() && output[at] == want.output[at]) ++at;
        diff << "output differs at byte " << at << " (sizes " << output.size() << " and "
             << want.output.size() << "); ";
    }
    diff << compare_walk_with_oracle(input, want, listener.repairs, got, true);
    diff << compare_rules_with_oracle(want, setup.rules, listener.rules, got);
    if (finish_calls != 1) diff << "finish called " << finish_calls << " times; ";
    return diff.str();
}

// How fuzz inputs (and the saved corpus) choose their slicing: the first byte
// gives the number of slice sizes (low 3 bits, plus one), the sink's block
// size (next 3 bits) and the sink and walk shape (top 2 bits, see below);
// each following size byte is a slice size, 0 standing for the tool's real
// block size. The remaining bytes are the input, but for a last byte that
// sets the split rules and may grow the input's first AREF element past
// what the walk holds of one (see below).
struct FuzzCase {
    CopierSetup setup{{1}, default_block_size_for_fuzz};
    Bytes input;

    static constexpr std::size_t default_block_size_for_fuzz = 256 * 1024;
};

inline FuzzCase decode_fuzz_case(const std::uint8_t* data, std::size_t size) {
    static constexpr std::size_t block_sizes[8] = {1, 2, 3, 12, 13, 100, 4093, 256 * 1024};
    // The tool's own shape into memory; lanes over stretches of a few bytes,
    // so that inputs this small get guessed boundaries, right and wrong; and
    // the threaded sink without and with its thread.
    static const CopierSetup shapes[4] = {
        {{}, 0, 0, Threading::one_thread, WalkShape{}},
        {{}, 0, 0, Threading::one_thread, WalkShape{max_lanes, 1}},
        {{}, 0, 1, Threading::one_thread, WalkShape{2, 8}},
        {{}, 0, 2, Threading::writer_thread, WalkShape{3, 24}},
    };
    FuzzCase c;
    if (size == 0) return c;
    c.setup = shapes[data[0] >> 6];
    const std::size_t count = (data[0] & 7U) + 1;
    c.setup.block_size = block_sizes[(data[0] >> 3) & 7U];
    std::size_t at = 1;
    for (; at < size && c.setup.slices.size() < count; ++at)
        c.setup.slices.push_back(data[at] == 0 ? FuzzCase::default_block_size_for_fuzz : data[at]);
    if (c.setup.slices.empty()) c.setup.slices = {1};
    // A last byte of 0xA0 to 0xAF, or 0xB0 to 0xBF, sets the split rules:
    // its low two bits the limit (1024, 1, 2 or 3 arrays), its third
    // --split-unsigned, its fourth the mends (--set-dates to
    // 2023-07-14T09:30:05 and --trim-after-endlib). From 0xB0 on, 1 MiB of
    // SNAME records follow the first AREF record in the input, so that its
    // COLROW lies past what the walk holds of an element; the slices then
    // grow by 4093 bytes each and blocks are at least that long, to keep a
    // run short.
    std::size_t end = size;
    bool grown = false;
    if (end > at && (data[end - 1] & 0xE0) == 0xA0) {
        static constexpr std::uint64_t limits[4] = {default_max_split, 1, 2, 3};
        c.setup.rules.max_arrays = limits[data[end - 1] & 3U];
        c.setup.rules.split_unsigned = (data[end - 1] & 4U) != 0;
        grown = (data[end - 1] & 0x10U) != 0;
        if ((data[end - 1] & 8U) != 0) {
            c.setup.rules.set_dates = StreamDate{2023, 7, 14, 9, 30, 5};
            c.setup.rules.trim_after_endlib = true;
        }
        --end;
    }
    c.input.assign(data + at, data + end);
    if (grown) {
        static constexpr std::uint8_t aref[] = {0x00, 0x04, 0x0B, 0x00};
        const auto found = std::search(c.input.begin(), c.input.end(), std::begin(aref), std::end(aref));
        if (found != c.input.end()) {
            const Bytes filler = sname_filler(std::size_t{1} << 20);
            c.input.insert(found + 4, filler.begin(), filler.end());
        }
        for (std::size_t& slice : c.setup.slices) slice += 4093;
        c.setup.block_size = std::max<std::size_t>(c.setup.block_size, 4093);
    }
    return c;
}

} // namespace strmfix::testing
