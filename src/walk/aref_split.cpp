#include "walk/aref_split.hpp"

#include "walk/framing.hpp"
#include "walk/gds_records.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace strmfix {

namespace {

using namespace gdsii;

constexpr std::uint32_t endel_head = record_head(4, record::ENDEL, data::NODATA);

// The records an AREF element may hold before its COLROW, by their type
// words: a record type with another data type does not belong.
bool before_colrow(std::uint16_t word) noexcept {
    return word == type_word(record::ELFLAGS, data::BITARRAY) || word == type_word(record::PLEX, data::INT4) ||
           word == type_word(record::SNAME, data::ASCII) || word == type_word(record::STRANS, data::BITARRAY) ||
           word == type_word(record::MAG, data::REAL8) || word == type_word(record::ANGLE, data::REAL8);
}

// The records an AREF element may hold between its XY and its ENDEL.
bool after_xy(std::uint16_t word) noexcept {
    return word == type_word(record::PROPATTR, data::INT2) || word == type_word(record::PROPVALUE, data::ASCII);
}

// Whether the record with this head belongs in a split element where
// `allowed` says: its type word, and an even length of at least 4.
bool belongs(std::uint32_t head, bool (*allowed)(std::uint16_t) noexcept) noexcept {
    const std::uint32_t length = head >> 16;
    return length >= 4 && length % 2 == 0 && allowed(static_cast<std::uint16_t>(head & 0xFFFF));
}

// Records that end or lie outside an AREF element: the search for the
// COLROW of an element with a record that does not belong stops there.
bool ends_element(std::uint32_t head) noexcept {
    const auto type = static_cast<std::uint8_t>(head >> 8);
    return type <= record::TEXT || type == record::ENDEL || type == record::NODE || type == record::BOX;
}

std::int32_t read_int32(const std::byte* p) noexcept { return static_cast<std::int32_t>(read_head(p)); }

void write_int32(std::byte* p, std::int64_t value) noexcept {
    const auto bits = static_cast<std::uint32_t>(value);
    write_word(p, static_cast<std::uint16_t>(bits >> 16));
    write_word(p + 2, static_cast<std::uint16_t>(bits & 0xFFFF));
}

constexpr std::int64_t run_length = max_colrow_count;

std::int64_t runs_of(std::int64_t count) noexcept { return (count + run_length - 1) / run_length; }

// The three points of the piece in column run `column_run` and row run
// `row_run`: origin, origin + its columns x column step, origin + its rows
// x row step, as x, y pairs.
std::array<std::int64_t, 6> piece_points(const ArefSplit& s, std::int64_t column_run, std::int64_t row_run) noexcept {
    const std::int64_t first_column = column_run * run_length, first_row = row_run * run_length;
    const std::int64_t columns = std::min(run_length, s.columns - first_column);
    const std::int64_t rows = std::min(run_length, s.rows - first_row);
    const std::int64_t x = s.origin_x + first_column * s.column_step_x + first_row * s.row_step_x;
    const std::int64_t y = s.origin_y + first_column * s.column_step_y + first_row * s.row_step_y;
    return {x, y, x + columns * s.column_step_x, y + columns * s.column_step_y, x + rows * s.row_step_x,
            y + rows * s.row_step_y};
}

// Whether every coordinate of every piece fits in a signed 32-bit integer.
// Within the full runs (all but the last) each coordinate moves by a fixed
// amount from one run to the next, so its extremes lie at the first and the
// last full run; the last run is looked at on its own.
bool pieces_fit(const ArefSplit& s) noexcept {
    // Every point of every piece lies within the array's own parallelogram,
    // whose corners are the origin, the XY's two other points (which fit)
    // and origin + columns x column step + rows x row step: when that last
    // corner fits, every piece does.
    const std::int64_t far_x = s.origin_x + s.columns * s.column_step_x + s.rows * s.row_step_x;
    const std::int64_t far_y = s.origin_y + s.columns * s.column_step_y + s.rows * s.row_step_y;
    constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
    if (far_x >= low && far_x <= high && far_y >= low && far_y <= high) return true;
    const std::int64_t column_runs = runs_of(s.columns), row_runs = runs_of(s.rows);
    const std::int64_t column_runs_seen[] = {0, std::max<std::int64_t>(column_runs - 2, 0), column_runs - 1};
    const std::int64_t row_runs_seen[] = {0, std::max<std::int64_t>(row_runs - 2, 0), row_runs - 1};
    for (const std::int64_t column_run : column_runs_seen)
        for (const std::int64_t row_run : row_runs_seen)
            for (const std::int64_t v : piece_points(s, column_run, row_run))
                if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
                    return false;
    return true;
}

} // namespace

namespace {

// The look, from the AREF record when `progress` is null, or resumed from
// it and leaving in it where a look that waits for more bytes stopped.
// `bytes` are the element's from its byte `base` on; a resumed look reads
// nothing before the record it resumes at.
ArefSplit look_from(std::span<const std::byte> bytes, std::size_t base, const SplitRules& rules,
                    ArefLook* progress) noexcept {
    // The element's byte `at`, which the look has at hand.
    const auto p = [&](std::size_t at) { return bytes.data() + (at - base); };
    ArefSplit look;
    // A record before the COLROW does not belong: not split, and the
    // COLROW is looked for, within the element, only to say why.
    bool stray = progress != nullptr && progress->stray;
    // The COLROW's counts call for a split: from here on, a kept element
    // says why.
    bool counted = false;
    const auto keep = [&](KeptWhy why) {
        look.verdict = ArefVerdict::keep;
        look.why = why;
        return look;
    };
    // Whether `count` bytes at `at` are at hand. Once the counts call for a
    // split, an element that would reach past max_split_element is kept as
    // it is; before, the COLROW is looked for however far it lies, so that
    // its counts are judged and the element kept says why.
    const auto at_hand = [&](std::size_t at, std::size_t count) {
        if (counted && at + count > max_split_element) {
            keep(KeptWhy::over_size);
            return false;
        }
        if (at + count > base + bytes.size()) {
            look.verdict = ArefVerdict::need_more;
            return false;
        }
        return true;
    };
    // Waiting for more bytes: the next look resumes with the record at `at`.
    const auto wait_at = [&](std::size_t at) {
        if (progress != nullptr && look.verdict == ArefVerdict::need_more) {
            progress->at = at;
            progress->stray = stray;
        }
        return look;
    };
    // The records after the XY, up to the ENDEL.
    const auto look_after_xy = [&](std::size_t at) {
        for (;;) {
            if (!at_hand(at, 4)) {
                if (progress != nullptr && look.verdict == ArefVerdict::need_more) {
                    progress->at = at;
                    progress->past_xy = true;
                    progress->decided = look;
                }
                return look;
            }
            const std::uint32_t head = read_head(p(at));
            if (head == endel_head) break;
            if (!belongs(head, after_xy)) return keep(KeptWhy::stray_record);
            at += record_step(head);
        }
        look.size = at + 4;
        // A well-formed COLROW without --split-unsigned: kept, with nothing
        // that would keep it from the split that option makes.
        if (look.unsigned_counts && !rules.split_unsigned) return keep(KeptWhy::none);
        look.verdict = ArefVerdict::split;
        return look;
    };
    if (progress != nullptr && progress->past_xy) {
        look = progress->decided;
        counted = true;
        return look_after_xy(progress->at);
    }
    std::size_t at = progress != nullptr ? progress->at : 0;
    if (at == 0) {
        if (!at_hand(0, 4) || read_head(p(0)) != aref_head) return look;
        at = 4;
    }
    for (;;) {
        if (!at_hand(at, 4)) return wait_at(at);
        const std::uint32_t head = read_head(p(at));
        if (head == colrow_head) break;
        if ((head >> 16) < 4 || (stray && ends_element(head))) return keep(KeptWhy::none);
        if (!belongs(head, before_colrow)) stray = true;
        at += record_step(head);
    }
    // Until the XY is decided, a look that waits resumes at the COLROW.
    look.colrow_at = at;
    if (!at_hand(at, colrow_defective_size)) return wait_at(look.colrow_at);
    // A COLROW the walk repairs holds 4-byte counts; a well-formed one
    // holds 2-byte counts, read unsigned here.
    look.unsigned_counts = frame_record(p(at), colrow_defective_size).action != RecordAction::repair;
    std::uint32_t columns = 0, rows = 0;
    if (look.unsigned_counts) {
        columns = read_word(p(at) + 4);
        rows = read_word(p(at) + 6);
    } else {
        columns = read_head(p(at) + 4);
        rows = read_head(p(at) + 8);
    }
    // Counts as the format reads a 4-byte integer: signed.
    look.columns = look.unsigned_counts ? std::int64_t{columns} : std::int64_t{static_cast<std::int32_t>(columns)};
    look.rows = look.unsigned_counts ? std::int64_t{rows} : std::int64_t{static_cast<std::int32_t>(rows)};
    if (columns <= max_colrow_count && rows <= max_colrow_count) {
        look.unsigned_counts = false;
        return keep(KeptWhy::none);
    }
    // A well-formed COLROW is judged as --split-unsigned would judge it, so
    // that without that option the count tells which arrays it would split.
    counted = true;
    if (look.columns <= 0 || look.rows <= 0) return keep(KeptWhy::count_below_1);
    if (stray) return keep(KeptWhy::stray_record);
    at += look.colrow_size();

    if (!at_hand(at, aref_xy_size)) return wait_at(look.colrow_at);
    if (read_head(p(at)) != aref_xy_head) return keep(KeptWhy::no_xy);
    std::int64_t xy[6];
    for (int i = 0; i < 6; ++i) xy[i] = read_int32(p(at) + 4 + 4 * static_cast<std::size_t>(i));
    const std::int64_t column_dx = xy[2] - xy[0], column_dy = xy[3] - xy[1];
    const std::int64_t row_dx = xy[4] - xy[0], row_dy = xy[5] - xy[1];
    if (column_dx % look.columns != 0 || column_dy % look.columns != 0 || row_dx % look.rows != 0 ||
        row_dy % look.rows != 0)
        return keep(KeptWhy::steps_inexact);
    look.origin_x = xy[0];
    look.origin_y = xy[1];
    look.column_step_x = column_dx / look.columns;
    look.column_step_y = column_dy / look.columns;
    look.row_step_x = row_dx / look.rows;
    look.row_step_y = row_dy / look.rows;
    if (!pieces_fit(look)) return keep(KeptWhy::past_32_bits);
    // Decided before the rest of the element is waited for and before any
    // piece is made, so that a huge split costs what any element costs.
    look.arrays = static_cast<std::uint64_t>(runs_of(look.columns) * runs_of(look.rows));
    if (look.arrays > rules.max_arrays) return keep(KeptWhy::over_limit);
    return look_after_xy(at + aref_xy_size);
}

} // namespace

ArefSplit look_at_aref(std::span<const std::byte> bytes, const SplitRules& rules) noexcept {
    return look_from(bytes, 0, rules, nullptr);
}

ArefSplit look_at_aref(std::span<const std::byte> bytes, const SplitRules& rules, ArefLook& progress) noexcept {
    return look_from(bytes, 0, rules, &progress);
}

ArefSplit look_on_at_aref(std::span<const std::byte> bytes, std::size_t base, const SplitRules& rules,
                          ArefLook& progress) noexcept {
    if (progress.at < base) return {}; // the bytes the look resumes at have gone: kept, nothing to tell
    return look_from(bytes, base, rules, &progress);
}

SplitPieces::SplitPieces(std::span<const std::byte> element, const ArefSplit& split) noexcept
    : before_(element.first(split.colrow_at)),
      after_(element.subspan(split.colrow_at + split.colrow_size() + aref_xy_size,
                             split.size - split.colrow_at - split.colrow_size() - aref_xy_size)),
      split_(split), column_runs_(runs_of(split.columns)), row_runs_(runs_of(split.rows)) {
    make_middle();
}

void SplitPieces::make_middle() noexcept {
    const std::int64_t columns = std::min(run_length, split_.columns - column_run_ * run_length);
    const std::int64_t rows = std::min(run_length, split_.rows - row_run_ * run_length);
    std::byte* p = middle_;
    write_word(p, colrow_size);
    write_word(p + 2, type_word(record::COLROW, data::INT2));
    write_word(p + 4, static_cast<std::uint16_t>(columns));
    write_word(p + 6, static_cast<std::uint16_t>(rows));
    p += colrow_size;
    write_word(p, aref_xy_size);
    write_word(p + 2, type_word(record::XY, data::INT4));
    const std::array<std::int64_t, 6> points = piece_points(split_, column_run_, row_run_);
    for (std::size_t i = 0; i < points.size(); ++i) write_int32(p + 4 + 4 * i, points[i]);
}

std::size_t SplitPieces::write(std::span<std::byte> into) noexcept {
    std::size_t written = 0;
    const std::span<const std::byte> parts[] = {before_, {middle_, sizeof middle_}, after_};
    while (!done_ && written < into.size()) {
        // Where at_ falls among the piece's three parts.
        std::size_t skip = at_;
        for (const std::span<const std::byte> part : parts) {
            if (skip >= part.size()) {
                skip -= part.size();
                continue;
            }
            const std::size_t count = std::min(part.size() - skip, into.size() - written);
            std::memcpy(into.data() + written, part.data() + skip, count);
            written += count;
            at_ += count;
            break;
        }
        if (at_ == before_.size() + sizeof middle_ + after_.size()) {
            at_ = 0;
            if (++column_run_ == column_runs_) {
                column_run_ = 0;
                if (++row_run_ == row_runs_) {
                    done_ = true;
                    break;
                }
            }
            make_middle();
        }
    }
    return written;
}

} // namespace strmfix
