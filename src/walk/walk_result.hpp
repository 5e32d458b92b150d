// What a walk tells: each repair as it makes it, to a RepairListener, and
// how the run ended, as a RunResult. The record copier and the walk in
// stretches fill them; the command line reads them.
#pragma once

#include "io/byte_io.hpp"
#include "walk/aref_split.hpp"
#include "walk/gds_records.hpp"
#include "walk/stream_rules.hpp"

#include <cstdint>
#include <span>

namespace strmfix {

struct Repair {
    std::uint64_t offset;  // input byte offset of the COLROW record
    std::uint64_t index;   // repairs made before this one in the run
    std::uint32_t columns; // counts as the 4-byte integers held them
    std::uint32_t rows;
    // Over 0 when the COLROW's AREF element was written as this many AREF
    // elements of at most 32,767 x 32,767, placing the same instances.
    std::uint64_t arrays = 0;
    // Not split with a count over 32,767 or below 1: why, when the walk
    // found out, and for a split over the limit the arrays it would need.
    KeptWhy kept_why = KeptWhy::none;
    std::uint64_t arrays_needed = 0;
    // Not a repair: a well-formed 8-byte COLROW with a count of 32,768 to
    // 65,535 read unsigned, whose array --split-unsigned split (`arrays`) or
    // left as it stands (`kept_why`). It has no notice, and `index` counts
    // the repairs before it.
    bool well_formed = false;

    bool split() const noexcept { return arrays > 0; }
    // Counts as the format reads them: signed.
    std::int32_t signed_columns() const noexcept { return static_cast<std::int32_t>(columns); }
    std::int32_t signed_rows() const noexcept { return static_cast<std::int32_t>(rows); }
    // Not split as its split would need more arrays than the limit allows.
    bool over_limit() const noexcept { return !split() && !well_formed && kept_why == KeptWhy::over_limit; }
    // A count of 65,536 or more loses its high-order bits in the repair.
    bool lossy() const noexcept { return !split() && !well_formed && (columns > 0xFFFF || rows > 0xFFFF); }
    // A count of 32,768 to 65,535 kept in its 16 bits: readers that take the
    // count as signed, as the format defines it, see a negative count.
    bool read_as_negative() const noexcept {
        return !split() && !lossy() && (columns > 0x7FFF || rows > 0x7FFF);
    }
};

class RepairListener {
public:
    virtual void repaired(const Repair& repair) = 0;
    // A record the stream's rules look at, whole, in input order; the
    // SNAME of an AREF element split is told as well.
    virtual void watched(const WatchedRecord&) {}
    // Several such records at once, in input order, as the walk tells
    // them: those of a block together, so that a layout of references
    // costs one call a block, not one an SNAME. Their data lasts only
    // while the call does.
    virtual void watched_records(std::span<const WatchedRecord> records) {
        for (const WatchedRecord& record : records) watched(record);
    }

protected:
    ~RepairListener() = default;
};

enum class RunEnd : std::uint8_t {
    clean,         // ended at a record boundary or inside zero padding
    inside_record, // input cut short inside a record
    read_error,
    write_error,
};

struct RunResult {
    RunEnd end = RunEnd::clean;
    int error = 0;                   // errno for read_error and write_error
    DataFault fault{};               // read_error: the data's own fault, if that was it
    std::uint64_t record_offset = 0; // inside_record: where the cut record starts
    std::uint64_t bytes_read = 0;
    std::uint64_t colrow_count = 0;
    std::uint64_t lossy_count = 0;
    std::uint64_t split_count = 0;  // repairs whose AREF element was split
    std::uint64_t split_arrays = 0; // the AREF elements those became
    std::uint64_t over_limit_count = 0; // repairs not split as the split would pass the limit
    // AREF elements whose well-formed COLROW holds a count of 32,768 to
    // 65,535 read unsigned: all of them; without --split-unsigned, those it
    // would keep (each told with why); and those it split and the elements
    // they became.
    std::uint64_t unsigned_count = 0;
    std::uint64_t unsigned_kept_count = 0;
    std::uint64_t unsigned_split_count = 0;
    std::uint64_t unsigned_split_arrays = 0;
    // A length word of 0 followed by data other than zero bytes, or a length
    // word of 1: the rest was copied as it stands, without being walked.
    bool unchecked_rest = false;
    std::uint64_t unchecked_offset = 0; // where that length word stands
    std::uint16_t unchecked_length = 0; // and its value
    // The input's first four bytes, big-endian (zero where it is shorter):
    // the first record's length and type words.
    std::uint32_t first_head = 0;
    std::uint8_t first_head_size = 0; // how many of the four there were
    // The end was clean and the last record walked, before the end of the
    // input or before a length word of 0 or 1, was ENDLIB (length word 4).
    bool ends_with_endlib = false;
    // The input ends in zero bytes after a length word of 0, from this
    // offset (the length word's) on.
    bool zero_padding = false;
    std::uint64_t padding_offset = 0;
    // The end was clean with the chain standing exactly at the end of the
    // input: no record cut or left undecided there, no AREF element walked
    // as it stands for want of its end or of its COLROW, no length word of
    // 0 or 1 reached.
    // A walk of the input up to a place where this holds decided every
    // record as a walk of more input would: the chain goes on from there.
    bool chain_whole = false;

    // Whether the input ends in zero padding after ENDLIB, which the rules
    // tell of (and --trim-after-endlib leaves out).
    bool padding_after_endlib() const noexcept {
        return end == RunEnd::clean && zero_padding && ends_with_endlib && bytes_read > padding_offset;
    }

    // Whether the input begins with a HEADER record, as a library does.
    bool begins_with_header() const noexcept {
        return first_head_size == 4 && (first_head >> 16) >= 4 &&
               (first_head & 0xFFFF) == gdsii::type_word(gdsii::record::HEADER, gdsii::data::INT2);
    }
};

} // namespace strmfix
