/*
 * Turns what a walk and a run found into what the reports say. It gives fault kinds their short
 * names and maps stream rules and failures onto fault kinds. It builds the sentences that describe
 * COLROW repairs and keeps a log of repairs, capped for each kind. RepairRecorder is called for
 * each repair during a walk and feeds the file's RepairLog and repair counts. Tally then sums the
 * finished FileReports into the counts that exit_status::of turns into a status.
 */
#include "reports/file_report.hpp"

#include "io/messages.hpp"

#include <algorithm>
#include <cerrno>

namespace strmfix {

std::string_view fault_name(FaultKind kind) {
    switch (kind) {
    case FaultKind::cut_short: return "cut-short";
    case FaultKind::unchecked_data: return "unchecked-data";
    case FaultKind::empty: return "empty";
    case FaultKind::only_zero_bytes: return "only-zero-bytes";
    case FaultKind::no_header: return "no-header";
    case FaultKind::no_endlib: return "no-endlib";
    case FaultKind::counts_lost: return "counts-lost";
    case FaultKind::over_split_limit: return "over-split-limit";
    case FaultKind::corrupt_gzip: return "corrupt-gzip";
    case FaultKind::gzip_ends_early: return "gzip-ends-early";
    case FaultKind::data_after_gzip: return "data-after-gzip";
    case FaultKind::other_format: return "other-format";
    case FaultKind::read_error: return "read-error";
    case FaultKind::write_error: return "write-error";
    case FaultKind::changed_while_read: return "changed-while-read";
    case FaultKind::hard_links: return "hard-links";
    case FaultKind::not_regular_file: return "not-regular-file";
    case FaultKind::terminal: return "terminal";
    case FaultKind::same_file: return "same-file";
    case FaultKind::dangling_link: return "dangling-link";
    case FaultKind::mount_point: return "mount-point";
    case FaultKind::backup_of_this_run: return "backup-of-this-run";
    case FaultKind::not_in_place: return "not-in-place";
    case FaultKind::backup_name_taken: return "backup-name-taken";
    case FaultKind::access_not_kept: return "access-not-kept";
    case FaultKind::system_error: return "system-error";
    // Findings of the stream's rules take the name rule_name gives the StreamRule that maps to the
    // same kind, so the rule and its fault share one name.
    case FaultKind::long_record:
    case FaultKind::bad_date:
    case FaultKind::duplicate_structure:
    case FaultKind::undefined_structure:
    case FaultKind::name_padding:
    case FaultKind::name_characters:
    case FaultKind::padding_after_endlib:
        for (std::size_t rule = 0; rule < stream_rule_count; ++rule)
            if (kind_of(static_cast<StreamRule>(rule)) == kind) return rule_name(static_cast<StreamRule>(rule));
        break;
    }
    // Reached by a rule kind that no StreamRule maps to, or by a value outside the enumerators.
    return "system-error";
}

FaultKind kind_of(StreamRule rule) noexcept {
    switch (rule) {
    case StreamRule::long_record: return FaultKind::long_record;
    case StreamRule::bad_date: return FaultKind::bad_date;
    case StreamRule::duplicate_structure: return FaultKind::duplicate_structure;
    case StreamRule::undefined_structure: return FaultKind::undefined_structure;
    case StreamRule::name_padding: return FaultKind::name_padding;
    case StreamRule::name_characters: return FaultKind::name_characters;
    case StreamRule::padding_after_endlib: return FaultKind::padding_after_endlib;
    }
    return FaultKind::long_record;
}

// Holds only while every rule kind is declared from long_record to the end of FaultKind; a kind
// added after them would be taken as a rule finding.
bool is_rule_kind(FaultKind kind) noexcept { return kind >= FaultKind::long_record; }

FaultKind kind_of(const Failure& failure) noexcept {
    switch (failure.kind) {
    case FailureKind::system: return FaultKind::system_error;
    case FailureKind::not_regular_file: return FaultKind::not_regular_file;
    case FailureKind::hard_links: return FaultKind::hard_links;
    case FailureKind::mount_point: return FaultKind::mount_point;
    case FailureKind::terminal: return FaultKind::terminal;
    case FailureKind::changed_while_read: return FaultKind::changed_while_read;
    case FailureKind::same_file: return FaultKind::same_file;
    case FailureKind::dangling_link: return FaultKind::dangling_link;
    case FailureKind::backup_of_this_run: return FaultKind::backup_of_this_run;
    case FailureKind::backup_name_taken: return FaultKind::backup_name_taken;
    case FailureKind::not_in_place: return FaultKind::not_in_place;
    case FailureKind::access_not_kept: return FaultKind::access_not_kept;
    }
    return FaultKind::system_error;
}

std::string Fault::message() const {
    std::string line = "strmfix: ";
    // The text and failure.at go through located, which places the offset into the line.
    line.append(failure.file).append(": ").append(located(failure.what(), failure.at));
    return line;
}

// The noun agrees with the count, e.g. counted(1, "array", "arrays") gives "1 array" and a count
// of 0 gives "0 arrays".
std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
    return decimal(count) + " " + std::string(count == 1 ? one : many);
}

namespace {

// A signed count as decimal digits.
std::string signed_decimal(std::int64_t value) {
    if (value >= 0) return decimal(static_cast<std::uint64_t>(value));
    // A negative value is printed as its magnitude with a minus sign in front, e.g. -5 gives "-5".
    return "-" + decimal(static_cast<std::uint64_t>(-value));
}

} // namespace

// The counts of a well-formed COLROW print unsigned; all other counts go through signed_columns
// and signed_rows.
std::string colrow_counts(const Repair& repair) {
    if (repair.well_formed)
        return std::string(messages::colrow_counts) + " " + decimal(repair.columns) + " x " + decimal(repair.rows);
    return std::string(messages::colrow_counts) + " " + signed_decimal(repair.signed_columns()) + " x " +
           signed_decimal(repair.signed_rows());
}

std::string why_not_split(const Repair& repair, std::uint64_t max_split) {
    // An empty result means the walk did not find a reason; the callers test for that.
    switch (repair.kept_why) {
    case KeptWhy::none: return "";
    case KeptWhy::no_xy: return messages::why_no_xy;
    case KeptWhy::count_below_1: return messages::why_count_below_1;
    case KeptWhy::steps_inexact: return messages::why_steps_inexact;
    case KeptWhy::past_32_bits: return messages::why_past_32_bits;
    case KeptWhy::stray_record: return messages::why_stray_record;
    case KeptWhy::over_size: return messages::why_over_size;
    case KeptWhy::over_limit:
        return std::string(messages::split_would_need) + " " + decimal(repair.arrays_needed) + " " +
               messages::over_the_limit_of + " " + decimal(max_split) + " " + messages::max_split_raises;
    }
    return "";
}

std::string counts_lost_text(const Repair& repair, std::uint64_t max_split) {
    // Only the low 16 bits of each count survive, e.g. 70000 columns are kept as 70000 - 65536 =
    // 4464.
    const std::string kept = decimal(repair.columns & 0xFFFF) + " x " + decimal(repair.rows & 0xFFFF);
    const std::string why = why_not_split(repair, max_split);
    // Without an XY record after it, either 4-byte counts that do not fit
    // or a sound COLROW with no XY record after its 8 bytes: the bytes
    // alone cannot tell which.
    if (why.empty() || repair.kept_why == KeptWhy::no_xy)
        return colrow_counts(repair) + " " + messages::counts_do_not_fit + " " + kept;
    // A known reason other than no_xy gives the longer sentence: not split, why, then the counts
    // kept.
    return colrow_counts(repair) + " " + messages::not_split_lossy + " " + why + "; " + messages::kept_counts + " " +
           kept;
}

std::string kept_misread_text(const Repair& repair, std::uint64_t max_split) {
    const std::string why = why_not_split(repair, max_split);
    // There are three cases. A well-formed record is left as read. A reason leads to the sentence
    // with why. No reason leads to the short "kept" text.
    if (repair.well_formed)
        return colrow_counts(repair) + " " + messages::not_split_misread + " " + why + "; " + messages::left_misread;
    if (why.empty()) return colrow_counts(repair) + " " + messages::counts_kept_misread;
    return colrow_counts(repair) + " " + messages::not_split_misread + " " + why + "; " + messages::kept_misread;
}

std::optional<RepairLog::Entry> RepairLog::entry_of(const Repair& repair) noexcept {
    // The order of tests matters: a well-formed COLROW is checked first, then a split, then lost
    // counts, then a signed misread. A repair that matches none of these makes no entry.
    if (repair.well_formed) return repair.split() ? Entry::unsigned_split : Entry::unsigned_kept;
    if (repair.split()) return Entry::split;
    if (repair.lossy()) return Entry::counts_lost;
    if (repair.read_as_negative()) return Entry::kept_misread;
    return std::nullopt;
}

void RepairLog::add(const Repair& repair) {
    const std::optional<Entry> entry = entry_of(repair);
    if (!entry) return;
    // The count grows for every entry, but a repair is stored only while its kind's count is at
    // most kept_per_kind. For example, the 1001st split is counted but not stored.
    if (++counts_[static_cast<std::size_t>(*entry)] <= kept_per_kind) kept_.push_back(repair);
}

void RepairLog::append(const RepairLog& later) {
    // Of each kind, the first kept_per_kind are kept: as many as this log
    // already holds, then the later log's own first ones.
    std::array<std::uint64_t, entry_kinds> kept_before{};
    // How many of each kind this log already stores, e.g. 998 splits leave room for only 2 of the
    // later log's splits.
    for (std::size_t kind = 0; kind < entry_kinds; ++kind)
        kept_before[kind] = std::min<std::uint64_t>(counts_[kind], kept_per_kind);
    for (const Repair& repair : later.kept_) {
        // Dereferencing is sound here because add stores only repairs that have an entry, so every
        // repair in later.kept_ has one.
        const auto kind = static_cast<std::size_t>(*entry_of(repair));
        if (kept_before[kind]++ < kept_per_kind) kept_.push_back(repair);
    }
    // Counts add up in full, however many entries were dropped by the cap.
    for (std::size_t kind = 0; kind < entry_kinds; ++kind) counts_[kind] += later.counts_[kind];
}

const Fault* FileReport::trouble() const noexcept {
    // Faults are searched in the order they were told, so the first one that is no warning is
    // returned.
    for (const Fault& fault : faults)
        if (!fault.warning) return &fault;
    return nullptr;
}

void RepairRecorder::repaired(const Repair& repair) {
    // The log sees well-formed COLROWs too, because they make the unsigned entries. They are left
    // out of repairs and the progress count below.
    report_.log.add(repair);
    // An array of a well-formed COLROW, split or not, is no repair and has
    // no notice.
    if (repair.well_formed) {
        if (repair.split()) report_.unsigned_split_arrays += repair.arrays;
        return;
    }
    ++report_.repairs;
    // A split adds all the arrays the record became, not one.
    if (repair.split()) report_.split_arrays += repair.arrays;
    if (repair.over_limit()) ++report_.over_limit;
    // The progress line's count moves only for real repairs, the same ones counted in
    // report_.repairs.
    if (repairs_shown_ != nullptr) ++*repairs_shown_;
}

void Tally::count(const FileReport& report, bool strict) noexcept {
    count(report.verdict);
    warnings += report.rule_warnings();
    infos += report.rule_infos();
    // A file with any number of rule warnings adds just one to strict_failures. exit_status::of
    // turns that into a failure for a copy.
    if (strict && report.rule_warnings() > 0) ++strict_failures;
}

void Tally::count(Verdict verdict) noexcept {
    // Each verdict adds to exactly one of the four counters, which files() sums.
    switch (verdict) {
    case Verdict::sound: ++sound; break;
    case Verdict::to_repair: ++to_repair; break;
    case Verdict::repaired: ++repaired; break;
    case Verdict::in_trouble: ++in_trouble; break;
    }
}

} // namespace strmfix
