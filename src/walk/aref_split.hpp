// AREF elements whose 12-byte COLROW holds a count over 32,767, the most a
// COLROW's signed 2-byte count can hold: when the element is well formed and
// its steps are exact, it is written as several AREF elements of at most
// 32,767 x 32,767 that place exactly the same instances. Pure: it looks at
// bytes and writes the pieces' bytes; what to hold back is the copier's.
#pragma once

#include "io/limits.hpp"
#include "walk/stream_rules.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace strmfix {

// From its AREF record to the end of its ENDEL, an element is split only
// when it is at most this long; only such an element is ever held back.
using limits::max_split_element;

// How many arrays one array may become by default. It bounds the output to
// about this many times the input, as deflate bounds its own output, and
// still covers 32 x 32 runs of 32,767: every array a reticle can hold.
inline constexpr std::uint64_t default_max_split = 1024;

// What the split may do, as the command line sets it.
struct SplitRules {
    // The most arrays one array is split into; a split needing more is not made.
    std::uint64_t max_arrays = default_max_split;
    // Also split elements whose well-formed 8-byte COLROW holds a count of
    // 32,768 to 65,535, read unsigned, which readers taking the count as
    // signed, as the format defines it, read as negative.
    bool split_unsigned = false;
    // The mends the walk makes beside the repair, each only on request:
    // every date of BGNLIB and BGNSTR set to this one,
    std::optional<StreamDate> set_dates = std::nullopt;
    // and the copy ended at ENDLIB, zero padding after it left out.
    bool trim_after_endlib = false;
};

// Why an element whose COLROW holds a count over 32,767 is not split.
enum class KeptWhy : std::uint8_t {
    none,           // nothing to tell: no such count, or not found out
    no_xy,          // no 28-byte XY record follows the COLROW
    count_below_1,  // a count of 0 or below, read signed
    steps_inexact,  // a displacement of the XY is no multiple of its count
    past_32_bits,   // a coordinate of some piece would not fit in 32 bits
    stray_record,   // a record that does not belong in an AREF element
    over_size,      // the element is over max_split_element
    over_limit,     // the split would need more arrays than the rules allow
};

enum class ArefVerdict : std::uint8_t {
    keep,      // not split: the element is walked record by record
    split,     // written as `arrays` AREF elements
    need_more, // the bytes at hand end before the verdict
};

struct ArefSplit {
    ArefVerdict verdict = ArefVerdict::keep;
    std::size_t size = 0;      // split: the element's bytes, AREF through ENDEL
    std::size_t colrow_at = 0; // split: where its COLROW starts (12 bytes, then the XY)
    std::int64_t columns = 0, rows = 0;
    std::int64_t origin_x = 0, origin_y = 0;
    std::int64_t column_step_x = 0, column_step_y = 0;
    std::int64_t row_step_x = 0, row_step_y = 0;
    std::uint64_t arrays = 0; // split, or kept over_limit: how many AREF elements it becomes
    // keep: why a COLROW with a count over 32,767 (or of 0 or below) is not
    // split, with colrow_at where that COLROW starts.
    KeptWhy why = KeptWhy::none;
    // The COLROW is a well-formed 8-byte one with a count of 32,768 to
    // 65,535 read unsigned, not one with 4-byte counts.
    bool unsigned_counts = false;

    // The bytes of the COLROW record as it stands in the element.
    std::size_t colrow_size() const noexcept { return unsigned_counts ? 8 : 12; }
};

// What the walk hands on about an element kept as it stands whose COLROW
// holds a count over 32,767 (or below 1): why it was not split, where its
// COLROW stands from the AREF record, and the arrays a split over the limit
// would have needed.
struct KeptNote {
    KeptWhy why = KeptWhy::none;
    bool unsigned_counts = false; // a well-formed 8-byte COLROW read unsigned
    std::uint64_t colrow_at = 0;
    std::uint64_t arrays = 0;
    std::uint32_t columns = 0, rows = 0; // unsigned_counts: the counts
};

// The note for a kept element, if it has one to tell.
inline bool kept_note(const ArefSplit& look, KeptNote& note) noexcept {
    if (look.verdict != ArefVerdict::keep || (look.why == KeptWhy::none && !look.unsigned_counts)) return false;
    note = {look.why, look.unsigned_counts, look.colrow_at,
            look.why == KeptWhy::over_limit ? look.arrays : 0, static_cast<std::uint32_t>(look.columns),
            static_cast<std::uint32_t>(look.rows)};
    return true;
}

// Looks at the element whose AREF record starts `bytes`: AREF [ELFLAGS]
// [PLEX] SNAME [STRANS [MAG] [ANGLE]] COLROW XY {PROPATTR PROPVALUE} ENDEL,
// each record with its exact type word (record type and data type) and an
// even length of at least 4; the COLROW one the walk repairs (or, with
// rules.split_unsigned, a well-formed 8-byte one read unsigned), with a
// count over 32,767, both counts positive, the XY displacements exact
// multiples of the counts, every coordinate of every piece within 32 bits
// and at most rules.max_arrays pieces, all within max_split_element.
// need_more while the COLROW is still to come, however far, or while the
// element, as far as it goes, could still be split. A well-formed COLROW
// read unsigned is judged alike without rules.split_unsigned: kept, with
// KeptWhy::none where that option would split it.
// The number of pieces is decided before the rest of the element is looked
// at, and before any piece is made.
ArefSplit look_at_aref(std::span<const std::byte> bytes, const SplitRules& rules) noexcept;

// Where a look that ended in need_more stopped: the next look at the same
// element, with more of its bytes at hand, starts there and not again at
// the AREF record, so that an element arriving in many small reads is
// looked at record by record once.
struct ArefLook {
    std::size_t at = 0;   // the record to look at next; 0: the AREF record
    bool stray = false;   // a record before the COLROW does not belong
    bool past_xy = false; // COLROW and XY decided, as `decided` holds them
    ArefSplit decided;
};

// The same look, resumed from `progress` and leaving in it where it stopped
// when the verdict is need_more; the bytes are the element's from its AREF
// record, as many as the last look had or more. A fresh ArefLook looks
// from the AREF record.
ArefSplit look_at_aref(std::span<const std::byte> bytes, const SplitRules& rules, ArefLook& progress) noexcept;

// The same look resumed from `progress` over `bytes`, the element's bytes
// from its byte `base` on, which must reach back to the record it resumes
// at (else the element is kept, with nothing to tell): for an element
// whose COLROW lies past the max_split_element bytes held of it, looked
// on at as the walk passes its records.
ArefSplit look_on_at_aref(std::span<const std::byte> bytes, std::size_t base, const SplitRules& rules,
                          ArefLook& progress) noexcept;

// The bytes of a split element's pieces, in order: row runs outer, column
// runs inner, each piece the element's records before COLROW, an 8-byte
// COLROW, a 28-byte XY and the element's records after XY, as they stand.
class SplitPieces {
public:
    SplitPieces(std::span<const std::byte> element, const ArefSplit& split) noexcept;

    // Writes the next bytes of the pieces into `into`; returns how many,
    // 0 once all are written.
    std::size_t write(std::span<std::byte> into) noexcept;

private:
    void make_middle() noexcept;

    std::span<const std::byte> before_; // AREF up to COLROW
    std::span<const std::byte> after_;  // after XY through ENDEL
    ArefSplit split_;
    std::int64_t column_runs_, row_runs_;
    std::int64_t column_run_ = 0, row_run_ = 0; // the piece being written
    std::byte middle_[8 + 28] = {};             // its COLROW and XY
    std::size_t at_ = 0;                        // bytes of the piece written
    bool done_ = false;
};

} // namespace strmfix
