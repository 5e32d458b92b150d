// What a stream holds, read from the records as strmfix writes them: the
// library's name, units and dates, the elements of each kind, the
// [layer, type] pairs the shapes use, the instances the arrays place and
// the largest record. StreamFacts is fed the stream's bytes in order, in
// pieces of any size (a walk's output blocks), and follows its records by
// their length words. Pure: it neither reads nor prints.
#pragma once

#include "walk/stream_rules.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace strmfix {

// The kinds of element, in the order the reports list them.
enum class ElementKind : std::uint8_t { boundary, path, sref, aref, text, box, node };
inline constexpr std::size_t element_kind_count = 7;
// "boundary", "path", ...
const char* element_kind_name(ElementKind kind) noexcept;

// The distinct [layer, type] pairs of a library: a bitmap for layers and
// types below 256, an open table for the others, at most `most` pairs in all
// (a layout has tens or hundreds): 1 MiB at most, however many pairs a
// stream names.
class LayerPairs {
public:
    static constexpr std::size_t most = 65536;
    void add(std::uint16_t layer, std::uint16_t type);
    // Sorted by layer, then type.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> sorted() const;
    // Pairs past `most` were seen and not kept.
    bool truncated() const noexcept { return truncated_; }
    void mark_truncated() noexcept { truncated_ = true; }

private:
    void grow();
    // Pairs of a layer and a type below 256 each, a bit each (8 KiB); the
    // others in an open table.
    std::array<std::uint64_t, 1024> small_{};
    std::vector<std::uint64_t> slots_; // pair + 1; 0: empty
    std::size_t large_ = 0;            // pairs in slots_
    std::uint64_t last_ = 0;           // the pair last added, + 1
    std::size_t count_ = 0;
    bool truncated_ = false;
};

struct LibraryUnits {
    double user_units_per_database_unit; // UNITS' first value
    double metres_per_database_unit;     // UNITS' second value
};

class StreamFacts {
public:
    // Bytes of LIBNAME kept; a longer name is cut there.
    static constexpr std::size_t longest_name = 1024;

    // The next bytes of the stream.
    void feed(std::span<const std::byte> bytes);
    // Adds the facts of `later`, fed the bytes that follow this one's, from
    // the start of an element (a stretch of a walk in stretches).
    void append(const StreamFacts& later);
    // Bytes fed.
    std::uint64_t size() const noexcept { return offset_; }

    // LIBNAME, its NUL padding dropped (the first LIBNAME).
    const std::optional<std::string>& library() const noexcept { return library_; }
    const std::optional<LibraryUnits>& units() const noexcept { return units_; }
    // BGNLIB's dates: last modified, last accessed.
    const std::optional<std::array<StreamDate, 2>>& dates() const noexcept { return dates_; }
    std::uint64_t elements(ElementKind kind) const noexcept { return elements_[static_cast<std::size_t>(kind)]; }
    // Columns times rows over every AREF's COLROW, each count read unsigned.
    std::uint64_t array_instances() const noexcept { return array_instances_; }
    const LayerPairs& layers() const noexcept { return layers_; }
    // The record with the largest length word (the first of them) and where
    // it starts in the stream fed; none when no record was framed.
    std::optional<std::pair<std::uint32_t, std::uint64_t>> largest_record() const noexcept {
        if (!any_record_) return std::nullopt;
        return std::pair{largest_length_, largest_offset_};
    }

private:
    // One whole record: its head and its data (at least what data_wanted
    // asks for, when there is that much).
    void record(std::uint32_t head, const std::byte* data, std::size_t size);
    // Reads the whole records from `p` on that end by `end`, as record()
    // does, in one tight loop; returns where it stopped: at a record cut by
    // `end` or with a length word below 4, for feed to take. `base` is the
    // stream offset of `p`.
    const std::byte* whole_records(const std::byte* p, const std::byte* end, std::uint64_t base);
    // How many of a record's data bytes the facts read.
    static std::size_t data_wanted(std::uint32_t head, std::size_t size) noexcept;

    std::uint64_t offset_ = 0;     // in the stream, of the next byte fed
    bool stopped_ = false;         // a length word of 0 or 1: no further record
    // A record cut by the end of a piece: its head as far as it came, the
    // data bytes still to come, and those kept.
    std::array<std::byte, 4> head_bytes_{};
    std::size_t head_have_ = 0;
    std::uint64_t record_offset_ = 0;
    std::uint32_t head_ = 0;
    std::size_t data_left_ = 0;
    std::size_t want_ = 0;
    std::vector<std::byte> kept_;

    // The element whose records come: its kind (or none), its layer and type.
    int element_ = -1;
    int layer_ = -1;
    std::uint16_t type_ = 0;

    std::optional<std::string> library_;
    std::optional<LibraryUnits> units_;
    std::optional<std::array<StreamDate, 2>> dates_;
    std::array<std::uint64_t, element_kind_count> elements_{};
    std::uint64_t array_instances_ = 0;
    LayerPairs layers_;
    bool any_record_ = false;
    std::uint32_t largest_length_ = 0;
    std::uint64_t largest_offset_ = 0;
};

// A GDSII 8-byte real (sign, excess-64 base-16 exponent, 56-bit fraction).
double gds_real8(const std::byte* p) noexcept;

} // namespace strmfix
