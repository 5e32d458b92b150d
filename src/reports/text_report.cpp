#include "reports/text_report.hpp"

#include "io/messages.hpp"

#include <array>
#include <charconv>

namespace strmfix {

namespace {

// Repairs of each kind the log keeps are told one by one up to this many,
// then as a total.
constexpr std::uint64_t shown_one_by_one = 5;
static_assert(shown_one_by_one <= RepairLog::kept_per_kind);

// An AREF element written as several: nothing was lost, but the layout
// changed shape, so the user hears of it.
std::string split_note(const Repair& repair) {
    return colrow_counts(repair) + " " + messages::counts_over_one_colrow + " " +
           counted(repair.arrays, "array", "arrays");
}

// --split-unsigned: an array of a well-formed COLROW written as several.
std::string unsigned_split_note(const Repair& repair) {
    return colrow_counts(repair) + " " + messages::counts_misread_split + " " +
           counted(repair.arrays, "array", "arrays");
}

// What the --check and --in-place lines add for split arrays.
std::string split_summary(const FileReport& report, const char* split_into) {
    const std::uint64_t split = report.log.count(RepairLog::Entry::split);
    if (split == 0) return "";
    return "; " + counted(split, "array", "arrays") + " " + split_into + " " + decimal(report.split_arrays);
}

// The kinds of entry told one by one up to shown_one_by_one, then as a
// total: arrays split, counts lost, counts kept that readers misread.
enum class Shown : std::uint8_t { split, lost, misread };

Shown shown_as(RepairLog::Entry entry) {
    switch (entry) {
    case RepairLog::Entry::split:
    case RepairLog::Entry::unsigned_split: return Shown::split;
    case RepairLog::Entry::counts_lost: return Shown::lost;
    case RepairLog::Entry::kept_misread:
    case RepairLog::Entry::unsigned_kept: return Shown::misread;
    }
    return Shown::misread;
}

std::string colrow_records(std::uint64_t count) { return counted(count, "COLROW record", "COLROW records"); }

// What a line adds for the mends asked for, and for warnings that --strict
// counts.
std::string mends_line(const FileReport& report, bool done, std::string line) {
    const auto add = [&](std::string part) {
        if (!line.empty()) line += "; ";
        line += part;
    };
    if (report.dates_to_set > 0)
        add(decimal(report.dates_to_set) + " " + (done ? messages::records_dated : messages::records_to_date));
    if (report.drops_padding) add(done ? messages::padding_dropped : messages::padding_to_drop);
    if (line.empty() && report.rule_warnings() > 0)
        add(counted(report.rule_warnings(), "warning", "warnings") + ", " + messages::strict_counts);
    return line;
}

// The line of a file with something to repair: its COLROW records and the
// arrays split, to be (`done` false) or done.
std::string repairs_line(const FileReport& report, bool done) {
    std::string line;
    if (report.repairs > 0) {
        const std::uint64_t split = report.log.count(RepairLog::Entry::split);
        line = colrow_records(report.repairs) + (done ? " repaired" : " to repair") +
               split_summary(report, !done       ? messages::will_be_split
                                     : split == 1 ? messages::was_split
                                                  : messages::were_split);
    }
    if (const std::uint64_t split = report.log.count(RepairLog::Entry::unsigned_split); split > 0) {
        if (!line.empty()) line += "; ";
        line += counted(split, "array", "arrays") + " " +
                (!done       ? messages::unsigned_will_be_split
                 : split == 1 ? messages::unsigned_was_split
                              : messages::unsigned_were_split) +
                " " + decimal(report.unsigned_split_arrays);
    }
    return mends_line(report, done, std::move(line));
}

// The findings of the stream's rules, in every run: the first of each kind
// one by one, then how many there were in all.
void add_rule_findings(std::vector<ProblemLine>& lines, const FileReport& report) {
    std::array<std::uint64_t, stream_rule_count> shown{};
    for (const Fault& fault : report.faults) {
        if (!is_rule_kind(fault.kind) || fault.quiet) continue;
        for (std::size_t rule = 0; rule < stream_rule_count; ++rule)
            if (kind_of(static_cast<StreamRule>(rule)) == fault.kind && ++shown[rule] <= shown_one_by_one)
                lines.push_back({fault.failure.file, fault.failure.what(), fault.failure.at});
    }
    for (std::size_t rule = 0; rule < stream_rule_count; ++rule) {
        const std::uint64_t count = report.rules.count(static_cast<StreamRule>(rule));
        if (count > shown_one_by_one)
            lines.push_back({report.name,
                             decimal(count) + " " + std::string(rule_name(static_cast<StreamRule>(rule))) + " " +
                                 messages::findings_in_all + " " + decimal(shown_one_by_one) + " " +
                                 messages::are_shown,
                             std::nullopt});
    }
}

} // namespace

std::string needs_repair_text(const FileReport& report) { return repairs_line(report, false); }

void TextReport::file(const FileReport& report) {
    switch (run_) {
    case RunKind::copy:
    case RunKind::hash: return copy(report);
    case RunKind::check:
    case RunKind::info: return check(report);
    case RunKind::in_place: return in_place(report);
    }
}

// The lines that tell a file's problems, in the order they are told:
// each COLROW record not split (and, in a copy, each array split) up to
// shown_one_by_one of each kind, then the totals; then the faults, the
// findings of the stream's rules as many of each kind and a total. A fault
// that sums up not-split records (counts lost, the split limit) is told
// only where those records are not, once a run put nothing in place.
// `shown` is the fault the file's own line gives (--check), told there
// alone, with the record it names.
std::vector<ProblemLine> problem_lines(const FileReport& report, RunKind run, const Fault* shown) {
    std::vector<ProblemLine> lines;
    // --check and --in-place count the arrays split in the file's line.
    const bool splits_told = run == RunKind::copy;
    const auto sums_up_records = [](FaultKind kind) {
        return kind == FaultKind::counts_lost || kind == FaultKind::over_split_limit;
    };
    const std::optional<MessageOffset> in_line =
        shown != nullptr && sums_up_records(shown->kind) ? shown->offset() : std::nullopt;
    std::uint64_t told[3] = {};
    for (const Repair& repair : report.log.kept()) {
        const RepairLog::Entry entry = *RepairLog::entry_of(repair);
        const Shown as = shown_as(entry);
        if (as == Shown::split && !splits_told) continue;
        // The record the file's line names counts among the first shown.
        if (++told[static_cast<std::size_t>(as)] > shown_one_by_one) continue;
        if (in_line && in_line->offset == repair.offset) continue;
        std::string what;
        switch (entry) {
        case RepairLog::Entry::split: what = split_note(repair); break;
        case RepairLog::Entry::unsigned_split: what = unsigned_split_note(repair); break;
        case RepairLog::Entry::counts_lost: what = counts_lost_text(repair, report.max_split); break;
        case RepairLog::Entry::kept_misread:
        case RepairLog::Entry::unsigned_kept: what = kept_misread_text(repair, report.max_split); break;
        }
        lines.push_back({report.name, std::move(what), MessageOffset{repair.offset}});
    }
    // The totals, where more were seen than were shown one by one.
    const auto total = [&](std::uint64_t count, const char* in_all) {
        if (count > shown_one_by_one)
            lines.push_back({report.name, decimal(count) + " " + in_all + " " + decimal(shown_one_by_one) + " " +
                                 messages::are_shown,
                             std::nullopt});
    };
    const auto count = [&](RepairLog::Entry entry) { return report.log.count(entry); };
    if (splits_told)
        total(count(RepairLog::Entry::split) + count(RepairLog::Entry::unsigned_split), messages::split_in_all);
    total(count(RepairLog::Entry::kept_misread) + count(RepairLog::Entry::unsigned_kept), messages::misread_in_all);
    const bool records_told = !report.log.kept().empty();
    for (const Fault& fault : report.faults) {
        if (&fault == shown || fault.quiet || is_rule_kind(fault.kind) || (records_told && sums_up_records(fault.kind)))
            continue;
        lines.push_back({fault.failure.file, fault.failure.what(), fault.failure.at});
    }
    add_rule_findings(lines, report);
    total(count(RepairLog::Entry::counts_lost), messages::lossy_in_all);
    return lines;
}

void TextReport::problems(const FileReport& report, const Fault* shown) {
    for (const ProblemLine& line : problem_lines(report, run_, shown))
        console_.message(line.file, line.what, line.at);
}

// A notice for each repair, numbered from 0, then the lines of the file's
// problems and arrays split. The report holds repairs only when the output
// that holds them is in place, so the notices count what OUT holds.
void TextReport::copy(const FileReport& report) {
    char line[40] = "colrow ";
    for (std::uint64_t index = 0; !messages_only_ && index < report.repairs; ++index) {
        char* end = std::to_chars(line + 7, line + sizeof line - 2, index).ptr;
        *end++ = ' ';
        *end++ = '\n';
        console_.notice({line, static_cast<std::size_t>(end - line)});
    }
    problems(report, nullptr);
}

// The file's line on standard output, then its problems that the line does
// not give on standard error.
void TextReport::check(const FileReport& report) {
    const Fault* trouble = report.verdict == Verdict::in_trouble ? report.trouble() : nullptr;
    if (!messages_only_) check_line(report);
    problems(report, trouble);
}

void TextReport::check_line(const FileReport& report) {
    std::string line;
    switch (report.verdict) {
    case Verdict::sound:
    case Verdict::repaired:
        line = "sound";
        break;
    case Verdict::to_repair:
        line = repairs_line(report, false);
        break;
    case Verdict::in_trouble: {
        const Fault& trouble = *report.trouble();
        line = located(trouble.failure.what(), trouble.failure.at);
        break;
    }
    }
    // Arrays whose well-formed counts readers disagree on, which
    // --split-unsigned would split: no trouble, but worth a word.
    if (report.verdict != Verdict::in_trouble && report.misread_arrays > 0)
        line += "; " + counted(report.misread_arrays, "array", "arrays") + " " +
                (report.misread_arrays == 1 ? messages::array_has_misread_counts
                                            : messages::arrays_have_misread_counts);
    console_.print(report.name + ": " + line + "\n");
}

// A repaired file gets its line; every file its problems on standard error
// (a sound one has none).
void TextReport::in_place(const FileReport& report) {
    if (report.verdict == Verdict::repaired && !messages_only_)
        console_.print(report.name + ": " + repairs_line(report, true) + "\n");
    problems(report, nullptr);
}

namespace {

// What the summary adds for the findings of the stream's rules, if any:
// "; 3 warnings, 1 info".
std::string findings_summary(const Tally& tally) {
    if (tally.warnings == 0 && tally.infos == 0) return "";
    return "; " + counted(tally.warnings, "warning", "warnings") + ", " + decimal(tally.infos) + " info";
}

} // namespace

void TextReport::end(const Tally& tally, int) {
    if (!many_ || messages_only_) return;
    switch (run_) {
    case RunKind::copy:
    case RunKind::hash:
        break;
    case RunKind::check:
    case RunKind::info:
        console_.print(counted(tally.files(), "file", "files") + " checked: " + decimal(tally.sound) + " sound, " +
                       decimal(tally.to_repair) + " to repair, " + decimal(tally.in_trouble) + " in trouble" +
                       findings_summary(tally) + "\n");
        break;
    case RunKind::in_place:
        console_.print(counted(tally.files(), "file", "files") + ": " + decimal(tally.repaired) + " repaired, " +
                       decimal(tally.sound) + " already sound, " + decimal(tally.in_trouble) + " in trouble" +
                       findings_summary(tally) + "\n");
        break;
    }
}

} // namespace strmfix
