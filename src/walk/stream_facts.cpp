/*
 * Gathers facts about a GDSII stream fed in pieces of any size: the first library name, units and
 * dates, a count of each element kind, the total instances of array references, the set of layer
 * and type pairs used by shapes, and the longest record with where it lies. feed() walks each
 * piece, hands runs of complete records to whole_records(), and carries a record cut by a piece's
 * end across calls in head_bytes_, kept_ and data_left_, so that record() sees its data as one
 * span once it is whole. The element's kind, layer and type persist from piece to piece, so an
 * element cut by a piece still pairs its LAYER with its type record at ENDEL. append() merges the
 * facts of a later stretch of input into these, shifting its offsets past the bytes this one has
 * seen. A length word below 2 stops the walk for good.
 */
#include "walk/stream_facts.hpp"

#include "walk/framing.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace strmfix {

namespace {

// The element kind a record type starts, or -1.
constexpr int element_started(std::uint8_t type) noexcept {
    switch (type) {
    case gdsii::record::BOUNDARY: return static_cast<int>(ElementKind::boundary);
    case gdsii::record::PATH: return static_cast<int>(ElementKind::path);
    case gdsii::record::SREF: return static_cast<int>(ElementKind::sref);
    case gdsii::record::AREF: return static_cast<int>(ElementKind::aref);
    case gdsii::record::TEXT: return static_cast<int>(ElementKind::text);
    case gdsii::record::BOX: return static_cast<int>(ElementKind::box);
    case gdsii::record::NODE: return static_cast<int>(ElementKind::node);
    default: return -1;
    }
}

// The record type that pairs with LAYER in a shape of this kind: DATATYPE
// for BOUNDARY and PATH, TEXTTYPE for TEXT, BOXTYPE for BOX, NODETYPE for
// NODE; none for references.
constexpr int type_record_of(int kind) noexcept {
    switch (static_cast<ElementKind>(kind)) {
    case ElementKind::boundary:
    case ElementKind::path: return gdsii::record::DATATYPE;
    case ElementKind::text: return gdsii::record::TEXTTYPE;
    case ElementKind::box: return gdsii::record::BOXTYPE;
    case ElementKind::node: return gdsii::record::NODETYPE;
    case ElementKind::sref:
    case ElementKind::aref: break;
    }
    // References have no type record, so the ENDEL of an SREF or AREF adds no layer pair.
    return -1;
}

} // namespace

const char* element_kind_name(ElementKind kind) noexcept {
    // The names are taken by the kind's value, so their order must match ElementKind's.
    static constexpr const char* names[] = {"boundary", "path", "sref", "aref", "text", "box", "node"};
    return names[static_cast<std::size_t>(kind)];
}

void LayerPairs::add(std::uint16_t layer, std::uint16_t type) {
    // Plus one so that no key is 0, the mark of an empty hash slot and of no pair just added:
    // layer 0, type 0 gives key 1.
    const std::uint64_t key = ((std::uint64_t{layer} << 16) | type) + 1;
    // Shapes in a row are mostly on one layer: the pair just added costs a compare.
    if (key == last_) return;
    last_ = key;
    // Each pair below 256 is one bit: four 64-bit words per layer, the word picked by the type's
    // top two bits and the bit by its low six; layer 3, type 70 gives word 13, bit 6.
    if (layer < 256 && type < 256) {
        // Most layouts' pairs: one bit each.
        std::uint64_t& bits = small_[(std::size_t{layer} << 2) | (type >> 6)];
        const std::uint64_t bit = std::uint64_t{1} << (type & 63);
        if ((bits & bit) != 0) return;
        // Once `most` pairs are held, new ones are dropped and the set is marked truncated; last_
        // is cleared so that the dropped pair is not later taken as present.
        if (count_ == most) {
            truncated_ = true;
            last_ = 0;
            return;
        }
        bits |= bit;
        ++count_;
        return;
    }
    if (slots_.empty()) slots_.assign(64, 0);
    const std::size_t mask = slots_.size() - 1;
    // Open addressing with linear probing: a multiplicative hash's high bits pick the first slot,
    // and a probe ends at the key or at the first empty slot.
    for (std::size_t at = (key * 0x9E3779B97F4A7C15ULL) >> 40 & mask;; at = (at + 1) & mask) {
        if (slots_[at] == key) return;
        if (slots_[at] != 0) continue;
        if (count_ == most) {
            truncated_ = true;
            last_ = 0;
            return;
        }
        slots_[at] = key;
        ++count_;
        // large_ counts only the hashed pairs; the table doubles once more than half its slots are
        // full, so a probe always reaches an empty slot.
        if (++large_ * 2 > slots_.size()) grow();
        return;
    }
}

void LayerPairs::grow() {
    // A zeroed table twice the size is swapped in, and `old` then holds the entries to place again
    // under the new mask.
    std::vector<std::uint64_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint64_t key : old) {
        if (key == 0) continue;
        std::size_t at = (key * 0x9E3779B97F4A7C15ULL) >> 40 & mask;
        while (slots_[at] != 0) at = (at + 1) & mask;
        slots_[at] = key;
    }
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> LayerPairs::sorted() const {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;
    pairs.reserve(count_);
    // Bitmap word w holds layer w / 4 and types from (w % 4) * 64 up; each set bit, lowest first,
    // is one pair.
    for (std::size_t word = 0; word < small_.size(); ++word)
        for (std::uint64_t bits = small_[word]; bits != 0; bits &= bits - 1)
            pairs.emplace_back(static_cast<std::uint16_t>(word >> 2),
                               static_cast<std::uint16_t>((word & 3) * 64 + static_cast<unsigned>(std::countr_zero(bits))));
    for (const std::uint64_t key : slots_)
        if (key != 0)
            pairs.emplace_back(static_cast<std::uint16_t>((key - 1) >> 16), static_cast<std::uint16_t>(key - 1));
    // Bitmap and hashed pairs interleave by layer, so the list is sorted once both are gathered.
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// A GDSII eight-byte real: a sign bit, a seven-bit power of 16 biased by 64, and a 56-bit fraction
// below 1, giving fraction * 2^(4 * exponent - 56); bytes 41 10 00 00 00 00 00 00 give exponent 1
// and fraction 2^52, so 2^52 * 2^-52 = 1.
double gds_real8(const std::byte* p) noexcept {
    const unsigned first = std::to_integer<unsigned>(p[0]);
    std::uint64_t fraction = 0;
    for (int k = 1; k < 8; ++k) fraction = (fraction << 8) | std::to_integer<unsigned>(p[k]);
    const int exponent = static_cast<int>(first & 0x7F) - 64;
    const double value = std::ldexp(static_cast<double>(fraction), 4 * exponent - 56);
    return (first & 0x80) != 0 ? -value : value;
}

// How many data bytes of a record cut by a piece to keep, enough for record() to read: both dates
// of BGNLIB, the name, both units, one word of a layer or type record, columns and rows of COLROW;
// 0 for records record() ignores.
std::size_t StreamFacts::data_wanted(std::uint32_t head, std::size_t size) noexcept {
    switch ((head >> 8) & 0xFF) {
    case gdsii::record::BGNLIB: return std::min<std::size_t>(size, 24);
    case gdsii::record::LIBNAME: return std::min(size, longest_name);
    case gdsii::record::UNITS: return std::min<std::size_t>(size, 16);
    case gdsii::record::LAYER:
    case gdsii::record::DATATYPE:
    case gdsii::record::TEXTTYPE:
    case gdsii::record::BOXTYPE:
    case gdsii::record::NODETYPE: return std::min<std::size_t>(size, 2);
    case gdsii::record::COLROW: return std::min<std::size_t>(size, 4);
    default: return 0;
    }
}

inline void StreamFacts::record(std::uint32_t head, const std::byte* data, std::size_t size) {
    const auto type = static_cast<std::uint8_t>(head >> 8);
    switch (type) {
    case gdsii::record::BGNLIB:
        // Only the first BGNLIB counts: its twelve words fill two dates of six words each.
        if (!dates_ && size >= 24) {
            std::array<StreamDate, 2> dates{};
            for (std::size_t k = 0; k < 12; ++k) dates[k / 6][k % 6] = read_word(data + 2 * k);
            dates_ = dates;
        }
        return;
    case gdsii::record::LIBNAME:
        if (!library_) {
            std::string name(reinterpret_cast<const char*>(data), std::min(size, longest_name));
            while (!name.empty() && name.back() == '\0') name.pop_back();
            library_ = std::move(name);
        }
        return;
    case gdsii::record::UNITS:
        if (!units_ && size >= 16) units_ = LibraryUnits{gds_real8(data), gds_real8(data + 8)};
        return;
    case gdsii::record::LAYER:
        // A LAYER outside an element is ignored; inside one it replaces any LAYER before it.
        if (element_ >= 0 && size >= 2) layer_ = read_word(data);
        return;
    case gdsii::record::DATATYPE:
    case gdsii::record::TEXTTYPE:
    case gdsii::record::BOXTYPE:
    case gdsii::record::NODETYPE:
        // A type record counts only when it is the one the element's kind pairs with, so a
        // TEXTTYPE inside a BOUNDARY is ignored.
        if (element_ >= 0 && type_record_of(element_) == type && size >= 2) type_ = read_word(data);
        return;
    case gdsii::record::COLROW:
        if (element_ == static_cast<int>(ElementKind::aref) && size >= 4)
            array_instances_ += std::uint64_t{read_word(data)} * read_word(data + 2);
        return;
    case gdsii::record::ENDEL:
        // Only a shape that had a LAYER adds a pair; one with no type record adds type 0.
        if (element_ >= 0 && type_record_of(element_) >= 0 && layer_ >= 0)
            layers_.add(static_cast<std::uint16_t>(layer_), type_);
        element_ = -1;
        return;
    default:
        // Any other record that starts an element counts it and resets the layer and type gathered
        // for it.
        if (const int kind = element_started(type); kind >= 0) {
            ++elements_[static_cast<std::size_t>(kind)];
            element_ = kind;
            layer_ = -1;
            type_ = 0;
        }
        return;
    }
}

void StreamFacts::append(const StreamFacts& later) {
    // This stretch's library facts win; the later's fill only what is still unknown.
    if (!library_) library_ = later.library_;
    if (!units_) units_ = later.units_;
    if (!dates_) dates_ = later.dates_;
    for (std::size_t k = 0; k < element_kind_count; ++k) elements_[k] += later.elements_[k];
    array_instances_ += later.array_instances_;
    // The later set is added pair by pair, so a pair seen in both is held once, and passing `most`
    // marks truncation through add().
    for (const auto& [layer, type] : later.layers_.sorted()) layers_.add(layer, type);
    if (later.layers_.truncated()) layers_.mark_truncated();
    // Ties keep the earlier longest record; the later's offset, counted from its own start, is
    // moved past this stretch's bytes.
    if (later.any_record_ && (!any_record_ || later.largest_length_ > largest_length_)) {
        any_record_ = true;
        largest_length_ = later.largest_length_;
        largest_offset_ = offset_ + later.largest_offset_;
    }
    offset_ += later.offset_;
}

const std::byte* StreamFacts::whole_records(const std::byte* p, const std::byte* const end, const std::uint64_t base) {
    namespace r = gdsii::record;
    // The element's state in locals, so that it stays in registers, and the
    // record type that pairs with LAYER in the element, or -1, so that a
    // type record is told by one compare. One switch on the record type
    // per record: record() without its checks for data cut by a piece.
    int element = element_;
    int layer = layer_;
    std::uint16_t type = type_;
    int pairs_with = element >= 0 ? type_record_of(element) : -1;
    std::uint32_t largest = any_record_ ? largest_length_ : 0;
    const std::byte* largest_at = nullptr;
    std::uint64_t last_pair = ~std::uint64_t{0}; // none yet: no pair of 32 bits is this
    const auto start = [&](ElementKind kind) {
        ++elements_[static_cast<std::size_t>(kind)];
        element = static_cast<int>(kind);
        layer = -1;
        type = 0;
        pairs_with = type_record_of(element);
    };
    const std::byte* at = p;
    while (end - at >= 4) {
        // Each length word's load waits on the one before: a line fetched
        // early keeps that wait short.
        __builtin_prefetch(at + 256);
        const std::uint32_t head = read_head(at);
        const std::uint32_t length = head >> 16;
        const std::size_t step = record_step(head);
        // A length below 4 or a record running past `end` is left to feed(), which handles short
        // lengths and records cut by the piece.
        if (length < 4 || step > static_cast<std::size_t>(end - at)) break;
        // largest starts at the longest record so far, so only one longer than any before is
        // noted; its offset is worked out once, after the loop.
        if (length > largest) [[unlikely]] {
            largest = length;
            largest_at = at;
        }
        const auto record_type = static_cast<std::uint8_t>(head >> 8);
        switch (record_type) {
        case r::LAYER:
            // A length of 6 or more means the record holds its data word.
            if (element >= 0 && length >= 6) layer = read_word(at + 4);
            break;
        case r::DATATYPE:
        case r::TEXTTYPE:
        case r::BOXTYPE:
        case r::NODETYPE:
            if (record_type == pairs_with && length >= 6) type = read_word(at + 4);
            break;
        case r::ENDEL:
            if (pairs_with >= 0 && layer >= 0) {
                // Shapes in a row are mostly on one layer: the pair just
                // added costs a compare, not a call.
                const std::uint64_t pair = static_cast<std::uint64_t>(layer) << 16 | type;
                if (pair != last_pair) layers_.add(static_cast<std::uint16_t>(layer), type);
                last_pair = pair;
            }
            element = -1;
            pairs_with = -1;
            break;
        case r::BOUNDARY: start(ElementKind::boundary); break;
        case r::PATH: start(ElementKind::path); break;
        case r::SREF: start(ElementKind::sref); break;
        case r::AREF: start(ElementKind::aref); break;
        case r::TEXT: start(ElementKind::text); break;
        case r::BOX: start(ElementKind::box); break;
        case r::NODE: start(ElementKind::node); break;
        case r::COLROW:
            if (element == static_cast<int>(ElementKind::aref) && length >= 8)
                array_instances_ += std::uint64_t{read_word(at + 4)} * read_word(at + 6);
            break;
        case r::BGNLIB:
        case r::LIBNAME:
        // These are rare and read more than one word, so the checked record() reads them, with
        // step - 4 bytes of data.
        case r::UNITS: record(head, at + 4, step - 4); break;
        default: break;
        }
        at += step;
    }
    // The element state goes back to the members, for the next piece to go on with.
    element_ = element;
    layer_ = layer;
    type_ = type;
    if (largest_at != nullptr) {
        any_record_ = true;
        largest_length_ = largest;
        largest_offset_ = base + static_cast<std::uint64_t>(largest_at - p);
    }
    return at;
}

void StreamFacts::feed(std::span<const std::byte> bytes) {
    const std::byte* p = bytes.data();
    const std::byte* const end = p + bytes.size();
    const std::uint64_t base = offset_;
    // offset_ already counts the whole piece, so base is the input offset of the piece's first
    // byte.
    offset_ += bytes.size();
    const auto at = [&](const std::byte* q) { return base + static_cast<std::uint64_t>(q - bytes.data()); };
    const auto note_length = [&](std::uint32_t length, std::uint64_t offset) {
        if (!any_record_ || length > largest_length_) {
            any_record_ = true;
            largest_length_ = length;
            largest_offset_ = offset;
        }
    };
    // Once stopped, this and every later piece is ignored.
    while (p < end && !stopped_) {
        if (data_left_ > 0) {
            // The rest of a record cut by the end of a piece.
            const std::size_t take = std::min<std::size_t>(data_left_, static_cast<std::size_t>(end - p));
            // Only the bytes still wanted, up to want_ in all, are kept; the rest of the record is
            // passed over.
            const std::size_t keep = std::min(take, want_ - std::min(want_, kept_.size()));
            kept_.insert(kept_.end(), p, p + keep);
            p += take;
            data_left_ -= take;
            // With the record whole, record() reads what was kept, which is less than want_ for a
            // short record.
            if (data_left_ == 0) record(head_, kept_.data(), kept_.size());
            continue;
        }
        if (head_have_ == 0 && end - p >= 4) {
            p = whole_records(p, end, at(p));
            // Fewer than 4 bytes left: the loop goes on to gather the next head a byte at a time.
            if (end - p < 4) continue;
            // What the loop of whole records leaves: a length word below 4,
            // or a record cut by the end of the piece.
            const std::uint32_t head = read_head(p);
            const std::uint32_t length = head >> 16;
            // A length below 2 cannot cover its own length word, so nothing after it can be framed
            // and the walk stops.
            if (length < 2) {
                stopped_ = true;
                break;
            }
            if (length > largest_length_ || !any_record_) note_length(length, at(p));
            if (length < 4) { // no type word: the next length word follows
                p += 2;
                continue;
            }
            // A record cut by the piece's end: its head is taken now, and its data_left_ bytes
            // come from this piece and later ones.
            const std::size_t step = whole_words(length);
            head_ = head;
            record_offset_ = at(p);
            data_left_ = step - 4;
            want_ = data_wanted(head, data_left_);
            kept_.clear();
            p += 4;
            continue;
        }
        // A head cut by the end of a piece, gathered a byte at a time.
        if (head_have_ == 0) record_offset_ = at(p);
        head_bytes_[head_have_++] = *p++;
        // The length is known after two bytes: below 2 stops the walk, as on the whole-record
        // path.
        if (head_have_ >= 2 && read_word(head_bytes_.data()) < 2) {
            stopped_ = true;
            break;
        }
        // A length of 2 or 3 has no type word: it is noted, and the next length word follows.
        if (head_have_ == 2 && read_word(head_bytes_.data()) < 4) {
            note_length(read_word(head_bytes_.data()), record_offset_);
            head_have_ = 0;
            continue;
        }
        if (head_have_ < 4) continue;
        head_have_ = 0;
        head_ = read_head(head_bytes_.data());
        note_length(head_ >> 16, record_offset_);
        data_left_ = whole_words(head_ >> 16) - 4;
        want_ = data_wanted(head_, data_left_);
        kept_.clear();
        // A record with no data, such as ENDEL or an element's start, is told now, since no later
        // bytes will finish it.
        if (data_left_ == 0) record(head_, nullptr, 0);
    }
}

} // namespace strmfix
