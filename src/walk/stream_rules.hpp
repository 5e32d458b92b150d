// The stream's rules: faults of a library that readers trip on though its
// records are framed right. The walk hands each record these rules look at
// (BGNLIB, BGNSTR, STRNAME, SNAME and any record over 32,767 bytes) to its
// listener; StreamRules turns them into findings and keeps the library's
// table of structure names. Pure: it neither reads nor prints.
//
// A walk in stretches gives each stretch its own StreamRules; the file's
// are those of its stretches appended in order, which equal one walk's.
#pragma once

#include "io/limits.hpp"
#include "walk/framing.hpp"
#include "walk/gds_records.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace strmfix {

enum class StreamRule : std::uint8_t {
    long_record,          // a length word over 32,767
    bad_date,             // a BGNLIB or BGNSTR date that is no calendar time
    duplicate_structure,  // a structure name defined again (at its second STRNAME)
    undefined_structure,  // an SREF or AREF naming a structure never defined (at its first SNAME),
                          // in a stream that defines any structure
    name_padding,         // a NUL before a STRNAME's or SNAME's last byte
    name_characters,      // a byte outside 0x21-0x7E in a structure name
    padding_after_endlib, // zero bytes after ENDLIB
};
inline constexpr std::size_t stream_rule_count = 7;

// The rule's kind as the reports name it: "long-record", "bad-date"...
std::string_view rule_name(StreamRule rule) noexcept;
// Zero padding after ENDLIB is told as information; the others are warnings.
constexpr bool rule_is_warning(StreamRule rule) noexcept { return rule != StreamRule::padding_after_endlib; }

// Type words of the records the rules look at.
inline constexpr std::uint16_t bgnlib_type = gdsii::type_word(gdsii::record::BGNLIB, gdsii::data::INT2);
inline constexpr std::uint16_t bgnstr_type = gdsii::type_word(gdsii::record::BGNSTR, gdsii::data::INT2);
inline constexpr std::uint16_t strname_type = gdsii::type_word(gdsii::record::STRNAME, gdsii::data::ASCII);
inline constexpr std::uint16_t sname_type = gdsii::type_word(gdsii::record::SNAME, gdsii::data::ASCII);
// Length words above this one are read as negative by signed readers.
using limits::longest_signed_record;
// BGNLIB and BGNSTR hold two dates of six INT2 words each: 28 bytes.
inline constexpr std::uint32_t dated_record_size = 4 + 2 * 6 * 2;

// Whether the record with this head is one the rules look at.
// A length word below 4 holds no type word: the next record's length
// word stands where it would be.
constexpr bool rules_watch(std::uint32_t head) noexcept {
    const std::uint32_t type = head & 0xFFFF;
    return (head >> 16) > longest_signed_record ||
           ((head >> 16) >= 4 && (type == bgnlib_type || type == bgnstr_type || type == strname_type || type == sname_type));
}
// A test for rules_watch without a branch, as the walk's fast step makes it
// on every record: 1 for every head rules_watch takes, and for a few it
// does not (a length word below 4, a record type that matches one of the
// four modulo 64). One bit per record type, and the sign bit of the length
// word.
inline constexpr std::uint64_t watched_types = (std::uint64_t{1} << gdsii::record::BGNLIB) |
                                               (std::uint64_t{1} << gdsii::record::BGNSTR) |
                                               (std::uint64_t{1} << gdsii::record::STRNAME) |
                                               (std::uint64_t{1} << gdsii::record::SNAME);
constexpr std::size_t rules_may_watch(std::uint32_t head) noexcept {
    return static_cast<std::size_t>(((watched_types >> ((head >> 8) & 63)) | (head >> 31)) & 1);
}
static_assert(rules_may_watch(0x80000800) == 1 && rules_may_watch(0x00061206) == 1 &&
              rules_may_watch(0x00141003) == 0 && rules_may_watch(0x7FFF1003) == 0);
// Whether the rules need the record's bytes after its head, not only the head.
constexpr bool rules_read_data(std::uint32_t head) noexcept {
    const std::uint32_t type = head & 0xFFFF;
    return type == bgnlib_type || type == bgnstr_type || type == strname_type || type == sname_type;
}

// A record the rules look at: where it starts in the input, its head, and
// for a record whose data they read, its data as framed (whole words after
// the head); empty otherwise.
struct WatchedRecord {
    std::uint64_t offset;
    std::uint32_t head;
    std::span<const std::byte> data;
};

// One date as BGNLIB and BGNSTR hold it: year, month, day, hour, minute,
// second, each a 2-byte word.
using StreamDate = std::array<std::uint16_t, 6>;
// Whether a date is a calendar time, or twelve zero bytes ("no date").
bool date_is_sound(const StreamDate& date) noexcept;
// The date of `seconds` since 1970-01-01 00:00:00 UTC; nullopt when its year
// does not fit in a word.
std::optional<StreamDate> date_of_seconds(std::int64_t seconds) noexcept;
// The 24 bytes of a BGNLIB's or BGNSTR's data holding `date` twice.
std::array<std::byte, 24> dated_record_data(const StreamDate& date) noexcept;

struct RuleFinding {
    StreamRule rule;
    std::uint64_t offset;
    // long-record: the length word; bad-date: the record type;
    // padding-after-endlib: the zero bytes.
    std::uint64_t count = 0;
    std::string name; // structure rules: the name, its NUL padding dropped
};

// The structure names of a library: for each distinct name where it is
// defined first and second and where it is referred to first. Entries of
// 32 bytes and names in chunks of 64 KiB, indexed by an open table of
// 8-byte slots. Names are told apart by their 64-bit hashes. A slot holds the entry's index, whether any SNAME has named
// it, and the top 37 bits of its name's hash.
//
// Most SNAMEs name a structure named before. Such a lookup reads the slot
// alone: a tag that matches a slot marked referred to is taken as the name,
// without a look at the entry (two names alike in their home slot's run and
// in 37 bits of their hash are taken as one; everywhere else the whole hash
// is compared). Callers may prefetch a name's slot ahead of
// its lookup, which lets a batch of lookups wait on memory together.
class StructureTable {
public:
    // Offsets are kept in 48 bits (256 TiB); this one stands for none.
    static constexpr std::uint64_t none = (std::uint64_t{1} << 48) - 1;
    // 32 bytes: the name's hash, three offsets and where the name is kept.
    struct Entry {
        std::uint64_t hash = 0;
        std::uint64_t first_def : 48 = none, name_size : 16 = 0;
        std::uint64_t second_def : 48 = none, name_at_high : 16 = 0;
        std::uint64_t first_ref : 48 = none, name_at_low : 16 = 0;
    };
    static_assert(sizeof(Entry) == 32);

    StructureTable();
    StructureTable(const StructureTable& other);
    StructureTable& operator=(const StructureTable& other);
    StructureTable(StructureTable&&) noexcept;
    StructureTable& operator=(StructureTable&&) noexcept;
    ~StructureTable();

    static std::uint64_t hash(std::string_view name) noexcept;
    // hash() of a name of 8 to 16 bytes, from its first and its last 8.
    static std::uint64_t hash_of_words(std::uint64_t first, std::uint64_t last, std::size_t size) noexcept;
    void prefetch(std::uint64_t hash) const noexcept;

    // Whether a name of this hash is referred to (as refer's common case):
    // a slot of its run, up to the first empty one, with its tag and marked
    // referred to. The slots are read four at a time and tested without a
    // branch on each, as how far into its run a name lies is no pattern a
    // branch predictor learns.
    bool referred(std::uint64_t hash) const noexcept {
        if (slots_.empty()) return false;
        const std::size_t mask = slots_.size() - 1;
        const auto marked = [hash](std::uint64_t slot) {
            return static_cast<unsigned>((((slot ^ hash) & tag_mask) == 0) & ((slot & referred_bit) != 0));
        };
        for (std::size_t at = hash & mask;; at = (at + 4) & mask) {
            const std::uint64_t s0 = slots_[at], s1 = slots_[(at + 1) & mask], s2 = slots_[(at + 2) & mask],
                                s3 = slots_[(at + 3) & mask];
            // Whether the run goes on through each slot.
            const unsigned on1 = s0 != 0, on2 = on1 & (s1 != 0), on3 = on2 & (s2 != 0), on4 = on3 & (s3 != 0);
            if ((marked(s0) | (on1 & marked(s1)) | (on2 & marked(s2)) | (on3 & marked(s3))) != 0) return true;
            if (on4 == 0) return false;
        }
    }

    void define(std::string_view name, std::uint64_t offset);
    // `hash` is hash(name).
    void refer(std::string_view name, std::uint64_t hash, std::uint64_t offset) {
        // The common case: a name referred to before, known by its slot.
        if (!referred(hash)) add_reference(name, hash, offset);
    }
    // Adds every name of `other`, offsets merged.
    void merge(const StructureTable& other);

    std::size_t size() const noexcept { return count_; }
    const Entry& entry(std::size_t index) const noexcept;
    std::string_view name(const Entry& entry) const noexcept;

private:
    static constexpr std::uint64_t index_mask = (std::uint64_t{1} << 26) - 1; // entry index + 1; 0: empty
    static constexpr std::uint64_t referred_bit = std::uint64_t{1} << 26;
    static constexpr std::uint64_t tag_mask = ~((std::uint64_t{1} << 27) - 1);

    Entry& entry_at(std::size_t index) noexcept;
    void add_reference(std::string_view name, std::uint64_t hash, std::uint64_t offset);
    // The slot holding `name`, added when it is new; SIZE_MAX when the
    // table is full.
    std::size_t find_or_add(std::string_view name, std::uint64_t hash);
    void grow_index();

    static constexpr std::size_t entries_per_chunk = 2048;
    static constexpr std::size_t name_chunk_size = std::size_t{1} << 16;
    std::vector<std::unique_ptr<Entry[]>> entry_chunks_;
    std::vector<std::unique_ptr<char[]>> name_chunks_;
    std::size_t name_used_ = name_chunk_size; // in the last name chunk
    std::vector<std::uint64_t> slots_;
    std::size_t count_ = 0;
};

class StreamRules {
public:
    // Findings kept per kind; the rest are counted.
    static constexpr std::size_t kept_per_kind = 1000;
    // Top structures kept by name.
    static constexpr std::size_t kept_top_structures = 1000;

    // `set_dates`: the date every BGNLIB and BGNSTR is to hold; those that
    // hold another are counted.
    StreamRules() = default;
    explicit StreamRules(std::optional<StreamDate> set_dates) noexcept : set_dates_(set_dates) {}

    // Records the walk handed on, in input order.
    void see(std::span<const WatchedRecord> records);
    void see(const WatchedRecord& record) { see({&record, 1}); }
    // Zero bytes follow ENDLIB from `offset` to the end of the input.
    void padding_after_endlib(std::uint64_t offset, std::uint64_t bytes);
    // Adds the records of `later`, which come after this one's in the input.
    void append(const StreamRules& later);
    // As above; into rules with no names yet, `later`'s table is moved.
    void append(StreamRules&& later);

    // A stretch's rules may consult the rules of the stretches before it as
    // they stand: an SNAME whose name is referred to there is already told,
    // and needs no entry here. `earlier` is read under `lock` held shared;
    // whoever appends to it holds it exclusively.
    void consult(const StreamRules& earlier, std::shared_mutex& lock) noexcept {
        earlier_ = &earlier;
        earlier_lock_ = &lock;
    }

    // Once every record is seen: the findings that rest on the whole
    // library (names defined twice or never), the structures and the top
    // ones; the table of names is then let go.
    void finish();

    // The findings kept, in the order of the input (after finish()).
    std::vector<RuleFinding> findings() const;
    std::uint64_t count(StreamRule rule) const noexcept { return counts_[static_cast<std::size_t>(rule)]; }
    std::uint64_t warnings() const noexcept;
    // Structures defined, and those no SREF or AREF refers to: the first
    // kept_top_structures by their definition, and how many there are.
    std::uint64_t structures() const noexcept { return structures_; }
    const std::vector<std::string>& top_structures() const noexcept { return top_; }
    std::uint64_t top_structures_total() const noexcept { return top_total_; }
    // BGNLIB and BGNSTR records whose dates differ from set_dates.
    std::uint64_t dates_to_set() const noexcept { return dates_to_set_; }

private:
    void add(RuleFinding finding);
    // A record other than an SNAME of at most 32,767 bytes.
    void see_other(const WatchedRecord& record);

    // The SNAMEs of one call wait in batches, their slots prefetched, so
    // that a batch's misses in a table larger than the caches overlap. The
    // names are read where the records lie.
    struct PendingReference {
        std::uint64_t hash;
        std::uint64_t offset;
        std::string_view name;
    };
    static constexpr std::size_t pending_batch = 32;
    // An SNAME's name and hash where its data is not of the common kind
    // (see plain_name), with the finding of its padding.
    [[gnu::noinline]] PendingReference other_name(const WatchedRecord& record);
    // Looks up the SNAMEs of a batch.
    void refer_pending(std::span<const PendingReference> pending);

    const StreamRules* earlier_ = nullptr;
    std::shared_mutex* earlier_lock_ = nullptr;

    std::optional<StreamDate> set_dates_;
    std::array<std::uint64_t, stream_rule_count> counts_{};
    std::array<std::vector<RuleFinding>, stream_rule_count> kept_;
    StructureTable table_;
    std::uint64_t dates_to_set_ = 0;
    std::uint64_t structures_ = 0;
    std::vector<std::string> top_;
    std::uint64_t top_total_ = 0;
};

// The name a STRNAME or SNAME holds: its data with the NUL padding at its
// end dropped.
std::string_view structure_name(std::span<const std::byte> data) noexcept;

} // namespace strmfix
