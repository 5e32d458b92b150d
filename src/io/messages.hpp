// The texts that strmfix's messages about a stream's data are made of, in
// one place: what the byte I/O, the walk and the stream's rules say. What
// the file policy says about a file is in files/file_messages.hpp, and what
// the command line says about its options in cli/command_line_messages.hpp.
// The code prints these constants (a message that holds a number or a name
// is put together from them around it); it writes no message text of its
// own.
//
// To add a message: give its text a constant in the list of its room
// (`every_message_text`, `every_file_message_text` or
// `every_command_line_text`), print the constant, and describe the message
// in man/strmfix.1 (DIAGNOSTICS).
// The man page test checks that each text of the lists appears in the
// rendered page, and that no message text is written out elsewhere in src/.
#pragma once

#include "io/limits.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace strmfix::messages {

// Texts built at compile time from pieces, so that a text naming a limit
// is made from the limit's one constant (io/limits.hpp), not written out
// beside it.
namespace built {

// A piece of text: a string literal, or digits made from a number.
template <std::size_t N>
struct Piece {
    std::array<char, N> chars{}; // the text and its NUL
    constexpr Piece() = default;
    constexpr Piece(const char (&text)[N]) {
        for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
    }
};

constexpr std::size_t digit_count(std::uint64_t value) {
    std::size_t count = 1;
    for (; value >= 10; value /= 10) ++count;
    return count;
}

// `value` in decimal.
template <std::uint64_t value>
constexpr Piece<digit_count(value) + 1> decimal() {
    Piece<digit_count(value) + 1> digits;
    std::uint64_t rest = value;
    for (std::size_t i = digit_count(value); i-- > 0; rest /= 10) digits.chars[i] = static_cast<char>('0' + rest % 10);
    return digits;
}

// The pieces one after another, NUL-terminated.
template <Piece... pieces>
inline constexpr auto joined = [] {
    std::array<char, ((sizeof(pieces.chars) - 1) + ... + 1)> text{};
    std::size_t at = 0;
    const auto append = [&](const auto& chars) {
        for (std::size_t i = 0; i + 1 < chars.size(); ++i) text[at++] = chars[i];
    };
    (append(pieces.chars), ...);
    return text;
}();

} // namespace built

// ---- The input's data (the byte I/O and the walk) ----
inline constexpr const char* zstd_data = "zstd data, not a GDSII stream";
inline constexpr const char* xz_data = "xz data, not a GDSII stream";
inline constexpr const char* bzip2_data = "bzip2 data, not a GDSII stream";
inline constexpr const char* lzip_data = "lzip data, not a GDSII stream";
inline constexpr const char* zip_archive = "zip archive, not a GDSII stream";
inline constexpr const char* compress_data = "compress data, not a GDSII stream";
inline constexpr const char* corrupt_gzip = "corrupt gzip data";
inline constexpr const char* gzip_ends_early = "gzip stream ends early";
inline constexpr const char* after_gzip_stream = "data after the end of the gzip stream";
// "input ends at byte N inside the record at byte M"
inline constexpr const char* input_ends_at = "input ends at byte";
inline constexpr const char* inside_record_at = "inside the record at byte";
// "COLROW counts C x R do not fit ..., kept c x r"
inline constexpr const char* colrow_counts = "COLROW counts";
inline constexpr const char* counts_do_not_fit =
    "do not fit in 16 bits and no XY record follows its first 8 bytes; taken as 12 bytes, kept";
// "N COLROW records in all had counts over 16 bits; only the first 5 are shown"
inline constexpr const char* lossy_in_all = "COLROW records in all had counts over 16 bits; only the first";
inline constexpr const char* are_shown = "are shown";
// --check and --in-place: "N COLROW records with counts over 16 bits, ...; the first: COLROW counts ..."
inline constexpr const char* lossy_cannot_keep = "with counts over 16 bits, which the repair cannot keep; the first:";
// "COLROW counts C x R do not fit in one COLROW ...; the array was written as A arrays"
inline constexpr const char* counts_over_one_colrow =
    built::joined<
        "do not fit in one COLROW (at most ",
        built::decimal<limits::max_colrow_count>(),
        " each); the array was written as">.data();
// "COLROW counts C x R are over 32767 ... misread"
inline constexpr const char* counts_kept_misread =
    built::joined<
        "are over ",
        built::decimal<limits::max_colrow_count>(),
        " and the array cannot be split exactly; kept in 16 bits, which readers taking the count "
        "as signed misread">.data();
// Why an array whose counts call for a split is not split:
// "COLROW counts C x R do not fit in 16 bits and the array is not split: WHY; kept c x r"
// "COLROW counts C x R are over 32767 and the array is not split: WHY; kept in 16 bits, which ... misread"
inline constexpr const char* not_split_lossy = "do not fit in 16 bits and the array is not split:";
inline constexpr const char* not_split_misread =
    built::joined<
        "are over ",
        built::decimal<limits::max_colrow_count>(),
        " and the array is not split:">.data();
inline constexpr const char* kept_counts = "kept";
inline constexpr const char* kept_misread = "kept in 16 bits, which readers taking the count as signed misread";
inline constexpr const char* why_no_xy = "no XY record follows its COLROW";
inline constexpr const char* why_count_below_1 = "a count is 0 or below";
inline constexpr const char* why_steps_inexact = "its steps do not divide its span exactly";
inline constexpr const char* why_past_32_bits = "a coordinate of its pieces would not fit in 32 bits";
inline constexpr const char* why_stray_record = "its element holds a record that does not belong in an AREF element";
inline constexpr const char* why_over_size =
    built::joined<
        "its element is over ",
        built::decimal<limits::max_split_element / limits::mebibyte>(),
        " MiB">.data();
// "the split would need N arrays, over the limit of M (--max-split raises it)"
inline constexpr const char* split_would_need = "the split would need";
inline constexpr const char* over_the_limit_of = "arrays, over the limit of";
inline constexpr const char* max_split_raises = "(--max-split raises it)";
// --check and --in-place: "N COLROW records not split, over the split limit; the first: COLROW counts ..."
inline constexpr const char* over_limit_cannot_split = "not split, over the split limit; the first:";
// --split-unsigned: a well-formed COLROW with a count of 32768 to 65535 read unsigned:
// "COLROW counts C x R are over 32767, which ... misread; the array was written as A arrays"
inline constexpr const char* counts_misread_split =
    built::joined<
        "are over ",
        built::decimal<limits::max_colrow_count>(),
        ", which readers taking the count as signed misread; the array was written as">.data();
// "COLROW counts C x R are over 32767 and the array is not split: WHY; left as it stands, ..."
inline constexpr const char* left_misread = "left as it stands, which readers taking the count as signed misread";
// --check without --split-unsigned: "sound; 1 array has COLROW counts over 32767 ... splits it"
inline constexpr const char* array_has_misread_counts =
    built::joined<
        "has COLROW counts over ",
        built::decimal<limits::max_colrow_count>(),
        " that readers taking them as signed misread; --split-unsigned splits it">.data();
inline constexpr const char* arrays_have_misread_counts =
    built::joined<
        "have COLROW counts over ",
        built::decimal<limits::max_colrow_count>(),
        " that readers taking them as signed misread; --split-unsigned splits them">.data();
// --check and --in-place with --split-unsigned: "1 array with ... will be split into 2"
inline constexpr const char* unsigned_will_be_split =
    built::joined<
        "with COLROW counts over ",
        built::decimal<limits::max_colrow_count>(),
        " will be split into">.data();
inline constexpr const char* unsigned_was_split =
    built::joined<
        "with COLROW counts over ",
        built::decimal<limits::max_colrow_count>(),
        " was split into">.data();
inline constexpr const char* unsigned_were_split =
    built::joined<
        "with COLROW counts over ",
        built::decimal<limits::max_colrow_count>(),
        " were split into">.data();
// "N arrays in all were split; only the first 5 are shown"
inline constexpr const char* split_in_all = "arrays in all were split; only the first";
// "N COLROW records in all kept counts over 32767 in 16 bits; only the first 5 are shown"
inline constexpr const char* misread_in_all =
    built::joined<
        "COLROW records in all kept counts over ",
        built::decimal<limits::max_colrow_count>(),
        " in 16 bits; only the first">.data();
// --check and --in-place: "...; 1 array too large for one COLROW will be (was) split into 3"
inline constexpr const char* will_be_split = "too large for one COLROW will be split into";
inline constexpr const char* was_split = "too large for one COLROW was split into";
inline constexpr const char* were_split = "too large for one COLROW were split into";
// "length word L: the data from there on ... unchecked"
inline constexpr const char* length_word = "length word";
inline constexpr const char* copied_unchecked = "the data from there on is not zero padding and was copied unchecked";
// A library begins with HEADER and ends with ENDLIB, zero padding after it allowed.
inline constexpr const char* empty_stream = "empty, not a GDSII library";
inline constexpr const char* only_zero_bytes = "only zero bytes, not a GDSII library";
inline constexpr const char* no_header = "no HEADER record at the start";
inline constexpr const char* no_endlib = "ends without an ENDLIB record";

// ---- The stream's rules: findings that leave the verdict as it is ----
// "record of 40000 bytes, over 32767: readers taking its length word as signed misread it"
inline constexpr const char* record_of = "record of";
inline constexpr const char* bytes_over_signed_length =
    built::joined<
        "bytes, over ",
        built::decimal<limits::longest_signed_record>(),
        ": readers taking its length word as signed misread it">.data();
// "BGNLIB date is no calendar time", "BGNSTR date is no calendar time"
inline constexpr const char* date_is_no_time = "date is no calendar time";
// "structure NAME defined again", "structure NAME referred to but never defined"
inline constexpr const char* structure = "structure";
inline constexpr const char* defined_again = "defined again";
inline constexpr const char* never_defined = "referred to but never defined";
// "structure name NAME has a NUL before its last byte", "... has bytes outside 0x21-0x7E"
inline constexpr const char* structure_name = "structure name";
inline constexpr const char* nul_before_last = "has a NUL before its last byte";
inline constexpr const char* bytes_outside = "has bytes outside 0x21-0x7E";
// "1024 bytes of zero padding after ENDLIB"
inline constexpr const char* padding_after_endlib = "bytes of zero padding after ENDLIB";
// "12 long-record findings in all; only the first 5 are shown"
inline constexpr const char* findings_in_all = "findings in all; only the first";
// The lines of --check and --in-place: "2 BGNLIB and BGNSTR records to date",
// "... dated", "zero padding after ENDLIB to drop", "... dropped",
// "3 warnings, which --strict counts"
inline constexpr const char* records_to_date = "BGNLIB and BGNSTR records to date";
inline constexpr const char* records_dated = "BGNLIB and BGNSTR records dated";
inline constexpr const char* padding_to_drop = "zero padding after ENDLIB to drop";
inline constexpr const char* padding_dropped = "zero padding after ENDLIB dropped";
inline constexpr const char* strict_counts = "which --strict counts";

inline constexpr const char* every_message_text[] = {
    zstd_data, xz_data, bzip2_data, lzip_data, zip_archive, compress_data, corrupt_gzip, gzip_ends_early, after_gzip_stream,
    input_ends_at, inside_record_at, colrow_counts, counts_do_not_fit, lossy_in_all, are_shown,
    lossy_cannot_keep, counts_over_one_colrow, counts_kept_misread, not_split_lossy, not_split_misread, kept_counts,
    kept_misread, why_no_xy, why_count_below_1, why_steps_inexact, why_past_32_bits, why_stray_record, why_over_size,
    split_would_need, over_the_limit_of, max_split_raises, over_limit_cannot_split, counts_misread_split,
    left_misread, array_has_misread_counts, arrays_have_misread_counts, unsigned_will_be_split, unsigned_was_split,
    unsigned_were_split, split_in_all, misread_in_all, will_be_split,
    was_split, were_split, length_word, copied_unchecked, empty_stream, only_zero_bytes, no_header, no_endlib,
    record_of, bytes_over_signed_length, date_is_no_time, structure, defined_again, never_defined,
    structure_name, nul_before_last, bytes_outside, padding_after_endlib, findings_in_all, records_to_date,
    records_dated, padding_to_drop, padding_dropped, strict_counts,
};

} // namespace strmfix::messages
