// AREF elements whose 12-byte COLROW holds a count over 32,767, the most a
// COLROW's signed 2-byte count can hold: when the element is well formed and
// its steps are exact, it is written as several AREF elements of at most
// 32,767 x 32,767 that place exactly the same instances. Pure: it looks at
// bytes and writes the pieces' bytes; what to hold back is the copier's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace strmfix {

// From its AREF record to the end of its ENDEL, an element is split only
// when it is at most this long; only such an element is ever held back.
inline constexpr std::size_t max_split_element = std::size_t{1} << 20;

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
    std::uint64_t arrays = 0; // split: how many AREF elements it becomes
};

// Looks at the element whose AREF record starts `bytes`: AREF [ELFLAGS]
// [PLEX] SNAME [STRANS [MAG] [ANGLE]] COLROW XY {PROPATTR PROPVALUE} ENDEL,
// the COLROW one the walk repairs, with a count over 32,767, both counts
// positive, the XY displacements exact multiples of the counts and every
// coordinate of every piece within 32 bits. need_more only while the
// element, as far as it goes, could still be split and is under
// max_split_element.
ArefSplit look_at_aref(std::span<const std::byte> bytes) noexcept;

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
