/*
 * Checks a GDSII stream's rules as its watched records arrive. StreamRules::see sends each SNAME
 * of common shape down a fast path that hashes two words and looks names up in batches of
 * prefetched slots; see_other handles every other record, checking length, dates, name padding and
 * characters. Structure names live in StructureTable: an open index of tagged 8-byte slots over
 * entries and name bytes kept in fixed chunks, recording each name's first two definitions and
 * first reference. Stretches are joined with append, which merges their tables, and finish then
 * derives the duplicate, undefined and top-structure results from the table and lets it go.
 */
#include "walk/stream_rules.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace strmfix {

namespace {

// The 128-bit integer of GCC and Clang; __extension__ keeps pedantic builds from warning about it.
__extension__ typedef unsigned __int128 Product;

// The 128-bit product of two words folded to 64 bits: every bit of either
// word reaches most bits of the result, in one multiplication.
inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) noexcept {
    // The low and high halves of the full product are xored together, so bits carried into the
    // high half still reach the result.
    const Product product = static_cast<Product>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// Changing any of these changes every hash. hash and hash_of_words must use the same ones, or
// plain_name's hashes would no longer match hash()'s and one name would get two entries.
constexpr std::uint64_t hash_key0 = 0xA0761D6478BD642FULL;
constexpr std::uint64_t hash_key1 = 0xE7037ED1A0B428DBULL;
constexpr std::uint64_t hash_key2 = 0x8EBC6AF09C88C6E3ULL;

} // namespace

namespace {

// memcpy reads bytes at any alignment in host byte order, so hashes agree with each other on one
// host only.
std::uint64_t load8(const char* at) noexcept {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    return word;
}
// The 4 bytes land zero-extended in the low half of a 64-bit word.
std::uint64_t load4(const char* at) noexcept {
    std::uint32_t word;
    std::memcpy(&word, at, 4);
    return word;
}

} // namespace

// The same expression as hash()'s last line with seed = hash_key0 ^ size, a = first and b = last,
// so a name of 8 to 16 bytes hashes alike by either route.
std::uint64_t StructureTable::hash_of_words(std::uint64_t first, std::uint64_t last, std::size_t size) noexcept {
    return fold_multiply(hash_key1 ^ size, fold_multiply(first ^ hash_key1, last ^ (hash_key0 ^ size)) ^ hash_key2);
}

std::uint64_t StructureTable::hash(std::string_view name) noexcept {
    // Sixteen bytes a multiplication: most names take one, and one more
    // spreads the result over the slot index and the tag alike. The last
    // bytes are read as whole words that may overlap the ones before, not
    // gathered byte by byte.
    const char* at = name.data();
    const std::size_t size = name.size();
    // The length goes into the seed, so names whose sampled bytes match still differ by length.
    // For example, "AB" and "ABB" both give a = 'A'<<16 | 'B'<<8 | 'B', but their seeds differ.
    std::uint64_t seed = hash_key0 ^ size;
    std::uint64_t a = 0, b = 0;
    // Traced for 20 bytes: the loop runs once over bytes 0 to 15, leaving left = 4. Then a covers
    // bytes 4 to 11 and b covers bytes 12 to 19, overlapping bytes already mixed.
    if (size > 16) {
        std::size_t left = size;
        for (; left > 16; left -= 16, at += 16) seed = fold_multiply(load8(at) ^ hash_key1, load8(at + 8) ^ seed);
        a = load8(at + left - 16);
        b = load8(at + left - 8);
    } else if (size >= 8) {
        return hash_of_words(load8(at), load8(at + size - 8), size);
    } else if (size >= 4) {
        // Two 4-byte loads that overlap for 5 to 7 bytes; for 4 bytes they are the same word.
        a = load4(at);
        b = load4(at + size - 4);
    } else if (size > 0) {
        // The first, middle and last bytes are packed into one word. A 1-byte name puts its byte
        // in all three places.
        a = (std::uint64_t{static_cast<unsigned char>(at[0])} << 16) |
            (std::uint64_t{static_cast<unsigned char>(at[size / 2])} << 8) | static_cast<unsigned char>(at[size - 1]);
    }
    // An empty name reaches here with a = b = 0, and only its seed distinguishes it.
    return fold_multiply(hash_key1 ^ size, fold_multiply(a ^ hash_key1, b ^ seed) ^ hash_key2);
}

namespace {

constexpr std::uint64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::uint64_t>(era * 146097 + static_cast<std::int64_t>(doe) - 719468);
}
static_assert(days_from_civil(1970, 1, 1) == 0 && days_from_civil(2000, 3, 1) == 11017);

} // namespace

std::string_view rule_name(StreamRule rule) noexcept {
    switch (rule) {
    case StreamRule::long_record: return "long-record";
    case StreamRule::bad_date: return "bad-date";
    case StreamRule::duplicate_structure: return "duplicate-structure";
    case StreamRule::undefined_structure: return "undefined-structure";
    case StreamRule::name_padding: return "name-padding";
    case StreamRule::name_characters: return "name-characters";
    case StreamRule::padding_after_endlib: return "padding-after-endlib";
    }
    return "";
}

bool date_is_sound(const StreamDate& date) noexcept {
    // Twelve zero bytes stand for "no date" and pass.
    if (std::all_of(date.begin(), date.end(), [](std::uint16_t word) { return word == 0; })) return true;
    // Each field is checked only against its own range: the year is not checked, and a day of 31
    // passes in any month.
    return date[1] >= 1 && date[1] <= 12 && date[2] >= 1 && date[2] <= 31 && date[3] <= 23 && date[4] <= 59 &&
           date[5] <= 59;
}

std::optional<StreamDate> date_of_seconds(std::int64_t seconds) noexcept {
    // Days to a civil date (the inverse of days_from_civil).
    std::int64_t days = seconds / 86400;
    // C++ division truncates toward zero. A negative remainder is moved into the previous day: for
    // example, seconds = -1 gives days = -1 and rest = 86399, which is 23:59:59.
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // The day count is shifted so that years start in March, putting the leap day at the end of a
    // year. An era is the 400-year cycle of 146097 days.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Day of the era to year of the era: the three divisions remove the leap days counted so far
    // before dividing by 365.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March; 10 and 11 are January and February.
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the civil year after the March-based one.
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
    // A date's words are 2-byte signed integers: a later year would be read
    // as one before year 0.
    if (year < 0 || year > 0x7FFF) return std::nullopt;
    // The time of day comes from rest alone. For example, 90061 seconds gives days = 1 and rest =
    // 3661, which is hour 1, minute 1, second 1.
    return StreamDate{static_cast<std::uint16_t>(year),      static_cast<std::uint16_t>(month),
                      static_cast<std::uint16_t>(day),       static_cast<std::uint16_t>(rest / 3600),
                      static_cast<std::uint16_t>(rest / 60 % 60), static_cast<std::uint16_t>(rest % 60)};
}

std::array<std::byte, 24> dated_record_data(const StreamDate& date) noexcept {
    std::array<std::byte, 24> data{};
    // Twelve words, with k % 6 repeating the date: first as last modified, then as last accessed.
    for (std::size_t k = 0; k < 12; ++k) write_word(data.data() + 2 * k, date[k % 6]);
    return data;
}

std::string_view structure_name(std::span<const std::byte> data) noexcept {
    std::size_t size = data.size();
    while (size > 0 && data[size - 1] == std::byte{0}) --size;
    return {reinterpret_cast<const char*>(data.data()), size};
}

// The structure table.

StructureTable::StructureTable() = default;
// Built by assignment. The chunks are held by unique_ptr and cannot be copied as pointers, so each
// whole chunk is copied into a new one.
StructureTable::StructureTable(const StructureTable& other) { *this = other; }
StructureTable& StructureTable::operator=(const StructureTable& other) {
    // Without this guard, clear() would free the very chunks that are about to be copied.
    if (this == &other) return *this;
    entry_chunks_.clear();
    name_chunks_.clear();
    for (const auto& chunk : other.entry_chunks_) {
        entry_chunks_.push_back(std::make_unique<Entry[]>(entries_per_chunk));
        std::copy(chunk.get(), chunk.get() + entries_per_chunk, entry_chunks_.back().get());
    }
    for (const auto& chunk : other.name_chunks_) {
        name_chunks_.push_back(std::make_unique_for_overwrite<char[]>(name_chunk_size));
        std::memcpy(name_chunks_.back().get(), chunk.get(), name_chunk_size);
    }
    name_used_ = other.name_used_;
    slots_ = other.slots_;
    count_ = other.count_;
    return *this;
}
StructureTable::StructureTable(StructureTable&&) noexcept = default;
StructureTable& StructureTable::operator=(StructureTable&&) noexcept = default;
StructureTable::~StructureTable() = default;

StructureTable::Entry& StructureTable::entry_at(std::size_t index) noexcept {
    // Entries sit in fixed heap chunks that never move, so an Entry& stays valid while later
    // entries are added.
    return entry_chunks_[index / entries_per_chunk][index % entries_per_chunk];
}

const StructureTable::Entry& StructureTable::entry(std::size_t index) const noexcept {
    return entry_chunks_[index / entries_per_chunk][index % entries_per_chunk];
}

std::string_view StructureTable::name(const Entry& entry) const noexcept {
    // Split at 16 bits per part, because a name chunk holds 64 KiB and there are at most 0x10000
    // chunks.
    return {name_chunks_[entry.name_at_high].get() + entry.name_at_low, entry.name_size};
}

void StructureTable::prefetch(std::uint64_t hash) const noexcept {
    // The slot count is always a power of two, so masking the hash gives the home slot.
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
}

void StructureTable::grow_index() {
    // The slots are made again from the entries, which keep each name's
    // hash and whether it is referred to; the old slots are given back
    // first, so that growing never holds both.
    const std::size_t size = slots_.empty() ? 1024 : slots_.size() * 2;
    std::vector<std::uint64_t>().swap(slots_);
    std::vector<std::uint64_t> slots(size);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t k = 0; k < count_; ++k) {
        const Entry& moved = entry(k);
        const std::uint64_t hash = moved.hash;
        std::size_t at = hash & mask;
        while (slots[at] != 0) at = (at + 1) & mask;
        // Slot layout: the top 37 bits of the hash are the tag, bit 26 is "referred", and the low
        // 26 bits are the entry index + 1, with 0 meaning empty. Linear probing places each entry
        // at the first free slot from its home.
        slots[at] = (hash & tag_mask) | (moved.first_ref != none ? referred_bit : 0) | (k + 1);
    }
    slots_.swap(slots);
}

std::size_t StructureTable::find_or_add(std::string_view name, std::uint64_t hash) {
    if (slots_.empty()) grow_index();
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash & mask;
    for (; slots_[at] != 0; at = (at + 1) & mask) {
        // A slot whose tag differs is passed over without reading its entry. A matching tag is
        // confirmed by the entry's whole hash.
        if (((slots_[at] ^ hash) & tag_mask) != 0) continue;
        if (entry_at((slots_[at] & index_mask) - 1).hash == hash) return at;
    }
    // A new name. Names over a chunk cannot be: a record holds at most 65,531.
    if (name.size() >= name_chunk_size || count_ + 1 >= index_mask) return SIZE_MAX;
    // name_used_ starts at the chunk size, so the first name always opens a chunk. A name that
    // does not fit in the rest of a chunk starts a new one, leaving the tail unused.
    if (name_chunks_.empty() || name_used_ + name.size() > name_chunk_size) {
        // name_at_high has 16 bits.
        if (name_chunks_.size() >= 0x10000) return SIZE_MAX; // 4 GiB of names
        name_chunks_.push_back(std::make_unique_for_overwrite<char[]>(name_chunk_size));
        name_used_ = 0;
    }
    // A new entry chunk is made every 2048 entries.
    if (count_ % entries_per_chunk == 0) entry_chunks_.push_back(std::make_unique<Entry[]>(entries_per_chunk));
    char* stored = name_chunks_.back().get() + name_used_;
    // The guard skips memcpy for an empty name, whose data pointer may be null.
    if (!name.empty()) std::memcpy(stored, name.data(), name.size());
    Entry& added = entry_at(count_);
    // Resetting gives every offset none, so the caller's define or reference is the first one
    // recorded.
    added = {};
    added.hash = hash;
    added.name_at_high = name_chunks_.size() - 1;
    added.name_at_low = name_used_;
    added.name_size = static_cast<std::uint16_t>(name.size());
    name_used_ += name.size();
    // A new slot is not marked referred; add_reference sets that bit. ++count_ is the new index +
    // 1.
    slots_[at] = (hash & tag_mask) | ++count_;
    // At most seven eighths of the slots taken: a name referred to again
    // is then still found within a cache line of slots or two, and the
    // slots cost 9 to 18 bytes a name.
    if (count_ * 8 <= slots_.size() * 7) return at;
    grow_index();
    // Growing rebuilt the slots, so `at` is stale. The lookup runs again and finds the name just
    // added by its hash.
    return find_or_add(name, hash);
}

namespace {

// Keeps the two first definitions.
void add_definition(StructureTable::Entry& entry, std::uint64_t offset) noexcept {
    // Clamping keeps a huge offset from ever reading as none.
    offset = std::min(offset, StructureTable::none - 1);
    // Keeps the two smallest distinct offsets. Defining at 500, then 100, then 300 leaves first
    // 100 and second 300. The same offset seen twice, as a merge can bring, is ignored.
    if (offset < entry.first_def) {
        entry.second_def = entry.first_def;
        entry.first_def = offset;
    } else if (offset != entry.first_def && offset < entry.second_def) {
        entry.second_def = offset;
    }
}

} // namespace

void StructureTable::define(std::string_view name, std::uint64_t offset) {
    // The name's own hash is computed here; definitions do not take the batched path.
    const std::size_t at = find_or_add(name, hash(name));
    if (at != SIZE_MAX) add_definition(entry_at((slots_[at] & index_mask) - 1), offset);
}

void StructureTable::add_reference(std::string_view name, std::uint64_t hash, std::uint64_t offset) {
    const std::size_t at = find_or_add(name, hash);
    if (at == SIZE_MAX) return;
    Entry& found = entry_at((slots_[at] & index_mask) - 1);
    // Only the earliest reference is kept. Setting the referred bit lets later refer() calls be
    // answered from the slot alone.
    if (offset < found.first_ref) found.first_ref = std::min(offset, none - 1);
    slots_[at] |= referred_bit;
}

void StructureTable::merge(const StructureTable& other) {
    for (std::size_t k = 0; k < other.size(); ++k) {
        const Entry& from = other.entry(k);
        // Each name is found again by its stored hash. Because offsets combine by minimum, the
        // order of merging does not change them.
        const std::size_t at = find_or_add(other.name(from), from.hash);
        if (at == SIZE_MAX) continue;
        Entry& into = entry_at((slots_[at] & index_mask) - 1);
        if (from.first_def != none) add_definition(into, from.first_def);
        if (from.second_def != none) add_definition(into, from.second_def);
        if (from.first_ref != none) {
            if (from.first_ref < into.first_ref) into.first_ref = from.first_ref;
            slots_[at] |= referred_bit;
        }
    }
}

// The rules.

void StreamRules::add(RuleFinding finding) {
    const auto kind = static_cast<std::size_t>(finding.rule);
    // Every finding is counted, but only the first kept_per_kind of a kind are kept, in the order
    // they came.
    ++counts_[kind];
    if (kept_[kind].size() < kept_per_kind) kept_[kind].push_back(std::move(finding));
}

namespace {

// Whether a word holds a zero byte.
constexpr bool zero_byte_in(std::uint64_t word) noexcept {
    // Subtracting 1 from each byte sets its top bit only where the byte was zero, or had a borrow
    // from a zero byte below it, when that top bit was clear in the word. So the result is nonzero
    // exactly when some byte is zero.
    return ((word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL) != 0;
}

// Whether `size` bytes at `at` hold a NUL: a word at a time, the last word
// overlapping the one before.
bool holds_nul(const char* at, std::size_t size) noexcept {
    if (size >= 8) {
        // For 12 bytes: the loop checks bytes 0 to 7, then the last word checks bytes 4 to 11.
        for (std::size_t k = 0; k + 8 < size; k += 8)
            if (zero_byte_in(load8(at + k))) return true;
        return zero_byte_in(load8(at + size - 8));
    }
    // The high half is filled with ones so that only the four loaded bytes can count as zero.
    if (size >= 4) return zero_byte_in(load4(at) | 0xFFFFFFFF00000000ULL) || zero_byte_in(load4(at + size - 4) | 0xFFFFFFFF00000000ULL);
    for (std::size_t k = 0; k < size; ++k)
        if (at[k] == 0) return true;
    return false;
}

// The name and hash of an SNAME's data of 8 to 16 bytes that holds a name of
// 8 bytes or more with no NUL in it, and at most one NUL of padding after
// it; false for any other data. Most names are such, and are taken here
// from two words, as StructureTable::hash takes them, with no branch on
// their length or their padding.
inline bool plain_name(std::span<const std::byte> data, std::string_view& name, std::uint64_t& hash) noexcept {
    const std::size_t size = data.size();
    if (size < 8 || size > 16) return false;
    const char* at = reinterpret_cast<const char*>(data.data());
    // At most one trailing NUL is dropped here.
    const std::size_t length = size - (at[size - 1] == 0);
    if (length < 8) return false;
    const std::uint64_t first = load8(at);
    // For 8 to 16 bytes the two words cover every byte of the name, so a NUL anywhere in it fails
    // the tests below. Such data, and a second NUL of padding, go to other_name, which reports
    // them.
    const std::uint64_t last = load8(at + length - 8);
    // `last` ends with the name's last byte.
    if ((last >> 56) == 0 || zero_byte_in(first) || zero_byte_in(last)) return false;
    name = {at, length};
    // Equal to StructureTable::hash(name) for the same length, as hash_of_words is built to be.
    hash = StructureTable::hash_of_words(first, last, length);
    return true;
}

} // namespace

void StreamRules::see(std::span<const WatchedRecord> records) {
    // A head holds the length word in its high 16 bits and the type word in its low 16. Once the
    // type matches, a head at most this value has a length word of at most longest_signed_record.
    constexpr std::uint32_t sname_head_at_most = (std::uint32_t{longest_signed_record} << 16) | sname_type;
    std::array<PendingReference, pending_batch> pending;
    std::size_t waiting = 0;
    for (const WatchedRecord& record : records) {
        // Most records are SNAMEs, taken here; their head's type word and a
        // length word within 32,767 tell them in one comparison.
        if ((record.head & 0xFFFF) != sname_type || record.head > sname_head_at_most) {
            see_other(record);
            continue;
        }
        // The entry is filled in place. Its name points into the record's data, which stays valid
        // until the batch is looked up, before this call returns.
        PendingReference& next = pending[waiting];
        if (!plain_name(record.data, next.name, next.hash)) [[unlikely]]
            next = other_name(record);
        next.offset = record.offset;
        // The prefetch is issued now, and the lookup waits until the batch is full, so up to 32
        // cache misses overlap.
        table_.prefetch(next.hash);
        if (++waiting == pending_batch) {
            refer_pending(pending);
            waiting = 0;
        }
    }
    // The partial batch left at the end; an empty one returns at once.
    refer_pending(std::span(pending).first(waiting));
}

StreamRules::PendingReference StreamRules::other_name(const WatchedRecord& record) {
    const std::string_view name = structure_name(record.data);
    // A NUL before the last byte: inside the name, or a second NUL of
    // padding after it.
    if (name.size() + 2 <= record.data.size() || holds_nul(name.data(), name.size()))
        add({StreamRule::name_padding, record.offset, 0, std::string(name)});
    return {StructureTable::hash(name), record.offset, name};
}

void StreamRules::see_other(const WatchedRecord& record) {
    const std::uint32_t length = record.head >> 16;
    // A long record gets a finding whatever its type.
    if (length > longest_signed_record) add({StreamRule::long_record, record.offset, length, {}});
    const std::uint32_t type = record.head & 0xFFFF;
    const std::span<const std::byte> data = record.data;
    if (type == bgnlib_type || type == bgnstr_type) {
        bool sound = true;
        // Up to two 12-byte dates, as many as the data holds; shorter data has fewer dates
        // checked.
        for (std::size_t at = 0; at + 12 <= data.size() && at < 24; at += 12) {
            StreamDate date;
            for (std::size_t k = 0; k < 6; ++k) date[k] = read_word(data.data() + at + 2 * k);
            sound = sound && date_is_sound(date);
        }
        // count holds the high byte of the type word, the record number.
        if (!sound) add({StreamRule::bad_date, record.offset, (type >> 8), {}});
        // Only records of exactly 28 bytes are compared; records of other lengths are never
        // counted as dates to set.
        if (set_dates_ && length == dated_record_size) {
            const std::array<std::byte, 24> wanted = dated_record_data(*set_dates_);
            if (data.size() != 24 || std::memcmp(data.data(), wanted.data(), 24) != 0) ++dates_to_set_;
        }
        return;
    }
    if (type != strname_type && type != sname_type) return;
    const std::string_view name = structure_name(data);
    // A NUL anywhere but the last byte gives a finding.
    if (!data.empty() && std::find(data.begin(), data.end() - 1, std::byte{0}) != data.end() - 1)
        add({StreamRule::name_padding, record.offset, 0, std::string(name)});
    if (type == strname_type) {
        // Only STRNAMEs are checked for characters outside 0x21 to 0x7E; SNAMEs are not.
        if (std::any_of(name.begin(), name.end(), [](char c) {
                const auto byte = static_cast<unsigned char>(c);
                return byte < 0x21 || byte > 0x7E;
            }))
            add({StreamRule::name_characters, record.offset, 0, std::string(name)});
        // The name is defined even when a finding was made about it.
        table_.define(name, record.offset);
        return;
    }
    // An SNAME over 32,767 bytes.
    const PendingReference pending{StructureTable::hash(name), record.offset, name};
    // Such an SNAME is looked up alone, outside see's batches.
    refer_pending({&pending, 1});
}

void StreamRules::refer_pending(std::span<const PendingReference> pending) {
    if (pending.empty()) return;
    std::array<bool, pending_batch> told_before{};
    if (earlier_ != nullptr) {
        // The shared lock is held only while reading the earlier table. All its slots are
        // prefetched before any is queried.
        const std::shared_lock lock(*earlier_lock_);
        for (const PendingReference& reference : pending) earlier_->table_.prefetch(reference.hash);
        for (std::size_t k = 0; k < pending.size(); ++k) told_before[k] = earlier_->table_.referred(pending[k].hash);
    }
    for (std::size_t k = 0; k < pending.size(); ++k)
        if (!told_before[k]) table_.refer(pending[k].name, pending[k].hash, pending[k].offset);
}

void StreamRules::padding_after_endlib(std::uint64_t offset, std::uint64_t bytes) {
    add({StreamRule::padding_after_endlib, offset, bytes, {}});
}

void StreamRules::append(const StreamRules& later) {
    for (std::size_t kind = 0; kind < stream_rule_count; ++kind) {
        counts_[kind] += later.counts_[kind];
        for (const RuleFinding& finding : later.kept_[kind]) {
            // Findings of `later` come after this one's, so filling up to kept_per_kind keeps the
            // earliest in the input.
            if (kept_[kind].size() >= kept_per_kind) break;
            kept_[kind].push_back(finding);
        }
    }
    table_.merge(later.table_);
    dates_to_set_ += later.dates_to_set_;
}

void StreamRules::append(StreamRules&& later) {
    // Swapping leaves `later` with the empty table, so the merge below adds nothing and the copy
    // is avoided.
    if (table_.size() == 0) std::swap(table_, later.table_);
    append(std::as_const(later));
}

void StreamRules::finish() {
    for (const StreamRule rule : {StreamRule::duplicate_structure, StreamRule::undefined_structure}) {
        // These two kinds come only from the table, so they are rebuilt here from nothing.
        counts_[static_cast<std::size_t>(rule)] = 0;
        kept_[static_cast<std::size_t>(rule)].clear();
    }
    structures_ = 0;
    top_total_ = 0;
    top_.clear();
    // The first of each kind by offset: (offset, entry) pairs, sorted.
    std::vector<std::pair<std::uint64_t, std::size_t>> duplicates, undefined, tops;
    for (std::size_t k = 0; k < table_.size(); ++k) {
        const StructureTable::Entry& entry = table_.entry(k);
        if (entry.first_def != StructureTable::none) {
            ++structures_;
            // Defined and never referred to: a top structure.
            if (entry.first_ref == StructureTable::none) tops.emplace_back(entry.first_def, k);
        } else {
            // An entry with no definition was made by a reference, so its first_ref is set.
            undefined.emplace_back(entry.first_ref, k);
        }
        if (entry.second_def != StructureTable::none) duplicates.emplace_back(entry.second_def, k);
    }
    const auto first_ones = [](std::vector<std::pair<std::uint64_t, std::size_t>>& list, std::size_t most) {
        const std::size_t kept = std::min(list.size(), most);
        // partial_sort orders the kept pairs by offset, then by entry index for ties, and leaves
        // the rest unordered before they are cut.
        std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
        list.resize(kept);
    };
    const auto add_all = [&](StreamRule rule, std::vector<std::pair<std::uint64_t, std::size_t>>& list) {
        counts_[static_cast<std::size_t>(rule)] = list.size();
        first_ones(list, kept_per_kind);
        for (const auto& [offset, k] : list)
            kept_[static_cast<std::size_t>(rule)].push_back(
                {rule, offset, 0, std::string(table_.name(table_.entry(k)))});
    };
    add_all(StreamRule::duplicate_structure, duplicates);
    // A stream that defines no structure at all is a fragment of records,
    // not a library: its references have nothing to be checked against.
    if (structures_ == 0) undefined.clear();
    add_all(StreamRule::undefined_structure, undefined);
    top_total_ = tops.size();
    first_ones(tops, kept_top_structures);
    for (const auto& [offset, k] : tops) top_.emplace_back(table_.name(table_.entry(k)));
    // The table is replaced with an empty one, freeing its chunks and slots.
    table_ = StructureTable{};
}

std::vector<RuleFinding> StreamRules::findings() const {
    std::vector<RuleFinding> all;
    for (const auto& kept : kept_) all.insert(all.end(), kept.begin(), kept.end());
    std::stable_sort(all.begin(), all.end(),
                     [](const RuleFinding& a, const RuleFinding& b) { return a.offset < b.offset; });
    return all;
}

std::uint64_t StreamRules::warnings() const noexcept {
    std::uint64_t total = 0;
    for (std::size_t kind = 0; kind < stream_rule_count; ++kind)
        if (rule_is_warning(static_cast<StreamRule>(kind))) total += counts_[kind];
    return total;
}

} // namespace strmfix
