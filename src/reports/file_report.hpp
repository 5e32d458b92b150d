// What a run found about one file, as one value: its verdict, the repairs
// with the arrays split and the counts not split, and the faults, each with
// its kind. The run drivers fill it; the report writers (text, JSON,
// JUnit) tell it, one file at a time, so that every format says the same.
#pragma once

#include "files/outcome.hpp"
#include "walk/walk_result.hpp"

#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strmfix {

class StreamFacts;

// The kinds of run. A copy, --check and --in-place each have their own
// lines and statuses; --info tells its files as --check does, and --hash
// as a copy does, besides their own lines.
enum class RunKind : std::uint8_t { copy, check, in_place, info, hash };

// What a file is found to be. --check finds files sound, to repair or in
// trouble; --in-place and the copy find them sound, repaired or in trouble.
enum class Verdict : std::uint8_t { sound, to_repair, repaired, in_trouble };

// The kinds of fault a file can have, each with a short fixed name (see
// fault_name) that the machine-read reports carry.
enum class FaultKind : std::uint8_t {
    cut_short,          // the input ends inside a record
    unchecked_data,     // data after a length word of 0 or 1, copied unchecked
    empty,              // no bytes at all
    only_zero_bytes,    // zero bytes only
    no_header,          // no HEADER record at the start
    no_endlib,          // no ENDLIB record at the end
    counts_lost,        // COLROW counts over 16 bits that no split keeps
    over_split_limit,   // an array whose split would pass the limit on arrays
    corrupt_gzip,       // a check of the gzip data failed
    gzip_ends_early,    // the gzip stream stops short
    data_after_gzip,    // bytes after the end of the gzip stream
    other_format,       // zstd, xz, bzip2, lzip, zip or compress data
    read_error,         // the system failed a read
    write_error,        // the system failed a write of the output
    changed_while_read, // the file changed while it was read
    hard_links,         // a file to replace has other hard links
    not_regular_file,   // a file to replace is not a regular file
    terminal,           // a terminal as input or output
    same_file,          // OUT is IN under another name
    dangling_link,      // OUT is a symbolic link to nothing
    mount_point,        // a file to replace is a mount point
    backup_of_this_run, // a file named after it was kept as a backup
    not_in_place,       // standard input cannot be repaired in place
    backup_name_taken,  // the backup name cannot be taken
    access_not_kept,    // a replaced file's ACL or attributes could not be kept
    system_error,       // any other failure of the system (opening, renaming...)
    // The stream's rules (walk/stream_rules.hpp): warnings, and one info.
    long_record,          // a length word over 32,767
    bad_date,             // a BGNLIB or BGNSTR date that is no calendar time
    duplicate_structure,  // a structure name defined again
    undefined_structure,  // a structure referred to and never defined
    name_padding,         // a NUL before a structure name's last byte
    name_characters,      // a byte outside 0x21-0x7E in a structure name
    padding_after_endlib, // zero bytes after ENDLIB (info)
};

// The fault kind of a finding of the stream's rules.
FaultKind kind_of(StreamRule rule) noexcept;
// Whether the fault is a finding of the stream's rules.
bool is_rule_kind(FaultKind kind) noexcept;

// The fault's name in the machine-read reports: "cut-short", "corrupt-gzip"...
std::string_view fault_name(FaultKind kind);

// The fault a failure is, by the kind it was given where it was made.
FaultKind kind_of(const Failure& failure) noexcept;

// A fault as one message tells it, with its kind.
struct Fault {
    FaultKind kind;
    Failure failure;
    // A warning leaves the verdict and the status as they are (a copy of a
    // stream that is no whole library).
    bool warning = false;
    // Not told in text: a reader of the standard output that quit early has
    // had all it wanted.
    bool quiet = false;
    // Where the fault is, for a message that says it in its own words
    // rather than as "(at byte N)": the record a cut falls in.
    std::optional<MessageOffset> within = {};
    // Information only, never counted (a warning as well).
    bool info = false;

    // The fault's offset: where its message points, or where it is.
    std::optional<MessageOffset> offset() const { return failure.at ? failure.at : within; }

    // The standard-error line, without its line end: "strmfix: FILE: what (at byte N)".
    std::string message() const;
};

// The COLROW records repaired that are told one by one: arrays split, and
// counts that did not fit and were kept in 16 bits, with instances lost
// (counts over 16 bits) or not (32,768 to 65,535, misread by signed
// readers). A file can have millions of repairs, so the log counts each
// kind and keeps only the first `kept_per_kind` entries of each, in the
// order of the input: the report of a file stays small whatever it holds.
// A new kind of outcome for a COLROW (a reason a count is not split, say)
// is a new Entry, a field of Repair, and a line in each writer.
class RepairLog {
public:
    static constexpr std::size_t kept_per_kind = 1000;

    // With --split-unsigned, arrays of a well-formed COLROW whose counts
    // readers disagree on are entries too: split, or kept as they stand.
    enum class Entry : std::uint8_t { split, counts_lost, kept_misread, unsigned_split, unsigned_kept };
    static constexpr std::size_t entry_kinds = 5;

    // The entry a repair makes, if any: a plain repair makes none.
    static std::optional<Entry> entry_of(const Repair& repair) noexcept;

    void add(const Repair& repair);
    // Adds the repairs of `later`, which come after this log's in the input.
    void append(const RepairLog& later);
    void clear() noexcept { *this = RepairLog{}; }

    std::uint64_t count(Entry entry) const noexcept { return counts_[static_cast<std::size_t>(entry)]; }
    // The entries kept, in the order of the input.
    const std::vector<Repair>& kept() const noexcept { return kept_; }

private:
    std::array<std::uint64_t, entry_kinds> counts_{};
    std::vector<Repair> kept_;
};

struct FileReport {
    std::string path; // the name as given on the command line, bytes as they are
    std::string name; // as messages name it: quoted, or "standard input"
    Verdict verdict = Verdict::sound;
    // Known once the input's first bytes were read.
    std::optional<bool> compressed;
    // COLROW records repaired (or, for --check, to repair), and the arrays
    // the split ones became.
    std::uint64_t repairs = 0;
    std::uint64_t split_arrays = 0;
    // Arrays of a well-formed COLROW with counts of 32,768 to 65,535:
    // those --split-unsigned split and the arrays they became, and, without
    // the option, how many readers taking the counts as signed misread.
    std::uint64_t unsigned_split_arrays = 0;
    // Those the option would keep too are in the log, each with why.
    std::uint64_t misread_arrays = 0;
    // Repairs not split as their split would pass `max_split` arrays.
    std::uint64_t over_limit = 0;
    std::uint64_t max_split = default_max_split;
    RepairLog log;
    // In the order they are told; a file in trouble has at least one that
    // is no warning.
    std::vector<Fault> faults;
    // The stream's rules, as the walk handed them records; their findings
    // are faults too, once the walk is over.
    StreamRules rules;
    // The mends asked for that change the output: BGNLIB and BGNSTR
    // records whose dates differ from --set-dates, and zero padding after
    // ENDLIB that --trim-after-endlib drops.
    std::uint64_t dates_to_set = 0;
    bool drops_padding = false;
    // --strict: the warnings of the stream's rules count.
    bool strict = false;
    // --info: what the stream holds, once walked.
    std::shared_ptr<const StreamFacts> facts;

    void add_fault(FaultKind kind, Failure failure, bool warning = false) {
        faults.push_back({kind, std::move(failure), warning});
    }
    void add_fault(Failure failure) {
        const FaultKind kind = kind_of(failure);
        faults.push_back({kind, std::move(failure)});
    }
    // Nothing was put in place: there is no repair to tell.
    void nothing_in_place() noexcept {
        repairs = 0;
        split_arrays = 0;
        unsigned_split_arrays = 0;
        over_limit = 0;
        log.clear();
        dates_to_set = 0;
        drops_padding = false;
    }
    // Whether the output differs from the input: COLROW records repaired,
    // or arrays of a well-formed COLROW split.
    bool rewrites() const noexcept {
        return repairs > 0 || log.count(RepairLog::Entry::unsigned_split) > 0 || dates_to_set > 0 || drops_padding;
    }
    // Findings of the stream's rules that are warnings, and that are info.
    std::uint64_t rule_warnings() const noexcept { return rules.warnings(); }
    std::uint64_t rule_infos() const noexcept { return rules.count(StreamRule::padding_after_endlib); }
    // The first fault that is no warning; null when there is none.
    const Fault* trouble() const noexcept;
};

// "COLROW counts C x R", the counts as the record's rule reads them: signed
// for 4-byte counts, unsigned for a well-formed COLROW's.
std::string colrow_counts(const Repair& repair);

// Why the array of a repair with a count over 32,767 was not split, or
// empty when the walk did not find out; `max_split` is the limit in force.
std::string why_not_split(const Repair& repair, std::uint64_t max_split);

// The text of a COLROW whose counts did not fit and lost their high bits:
// "COLROW counts C x R do not fit in 16 bits ..., kept c x r", with why
// the array was not split where the walk found out.
std::string counts_lost_text(const Repair& repair, std::uint64_t max_split);

// The text of a COLROW whose counts of 32,768 to 65,535 were kept in 16
// bits, which readers taking them as signed misread.
std::string kept_misread_text(const Repair& repair, std::uint64_t max_split);

// What a file to repair needs, as --check tells it: "3 COLROW records to
// repair", "2 BGNLIB and BGNSTR records to date"...
std::string needs_repair_text(const FileReport& report);

// "1 COLROW record", "3 arrays".
std::string counted(std::uint64_t count, std::string_view one, std::string_view many);

// Fills a file's report as the walk repairs, and moves the progress line's
// count of repairs (`repairs_shown`, null when no line is shown).
class RepairRecorder final : public RepairListener {
public:
    explicit RepairRecorder(FileReport& report, std::uint64_t* repairs_shown = nullptr) noexcept
        : report_(report), repairs_shown_(repairs_shown) {}
    void repaired(const Repair& repair) override;
    void watched(const WatchedRecord& record) override { report_.rules.see(record); }
    void watched_records(std::span<const WatchedRecord> records) override { report_.rules.see(records); }

private:
    FileReport& report_;
    std::uint64_t* repairs_shown_;
};

// How the files of a run ended, for its summary and its status.
struct Tally {
    std::uint64_t sound = 0, to_repair = 0, repaired = 0, in_trouble = 0;
    // Findings of the stream's rules: warnings and info, over all files;
    // files whose warnings count, with --strict, for a copy or --in-place.
    std::uint64_t warnings = 0, infos = 0, strict_failures = 0;

    void count(Verdict verdict) noexcept;
    // A file's verdict and its findings; `strict`: its warnings count.
    void count(const FileReport& report, bool strict) noexcept;
    std::uint64_t files() const noexcept { return sound + to_repair + repaired + in_trouble; }
};

// What each report format writes: one file's report as the file ends, and
// the run's end with its tally and exit status.
class ReportWriter {
public:
    virtual ~ReportWriter() = default;
    virtual void file(const FileReport& report) = 0;
    virtual void end(const Tally& tally, int status) = 0;
};

} // namespace strmfix
