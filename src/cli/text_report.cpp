#include "cli/text_report.hpp"

#include "io/messages.hpp"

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
    return std::string(messages::colrow_counts) + " " + decimal(repair.columns) + " x " + decimal(repair.rows) + " " +
           messages::counts_over_one_colrow + " " + counted(repair.arrays, "array", "arrays");
}

// Counts of 32768 to 65535 kept in their 16 bits: readers that take the
// count as signed, as the format defines it, see a negative count.
std::string read_as_negative_warning(const Repair& repair) {
    return std::string(messages::colrow_counts) + " " + decimal(repair.columns) + " x " + decimal(repair.rows) + " " +
           messages::counts_kept_misread;
}

// What the --check and --in-place lines add for split arrays.
std::string split_summary(const FileReport& report, const char* split_into) {
    const std::uint64_t split = report.log.count(RepairLog::Entry::split);
    if (split == 0) return "";
    return "; " + counted(split, "array", "arrays") + " " + split_into + " " + decimal(report.split_arrays);
}

std::string colrow_records(std::uint64_t count) { return counted(count, "COLROW record", "COLROW records"); }

void tell(Console& console, const Fault& fault) {
    if (!fault.quiet) console.message(fault.failure.file, fault.failure.what(), fault.failure.at);
}

} // namespace

void TextReport::file(const FileReport& report) {
    switch (run_) {
    case RunKind::copy: return copy(report);
    case RunKind::check: return check(report);
    case RunKind::in_place: return in_place(report);
    }
}

// A notice for each repair, numbered from 0, then a line for each of the
// first repairs that lost counts, split an array or kept counts that
// signed readers misread, then the faults. The report holds repairs only
// when the output that holds them is in place, so the notices count what
// OUT holds.
void TextReport::copy(const FileReport& report) {
    char line[40] = "colrow ";
    for (std::uint64_t index = 0; !messages_only_ && index < report.repairs; ++index) {
        char* end = std::to_chars(line + 7, line + sizeof line - 2, index).ptr;
        *end++ = ' ';
        *end++ = '\n';
        console_.notice({line, static_cast<std::size_t>(end - line)});
    }
    std::uint64_t shown[RepairLog::entry_kinds] = {};
    for (const Repair& repair : report.log.kept()) {
        const RepairLog::Entry entry = *RepairLog::entry_of(repair);
        if (++shown[static_cast<std::size_t>(entry)] > shown_one_by_one) continue;
        const std::string what = entry == RepairLog::Entry::counts_lost ? counts_lost_text(repair)
                                 : entry == RepairLog::Entry::split     ? split_note(repair)
                                                                        : read_as_negative_warning(repair);
        console_.message(report.name, what, MessageOffset{repair.offset});
    }
    // The totals, where more were seen than were shown one by one.
    const auto total = [&](RepairLog::Entry entry, const char* in_all) {
        const std::uint64_t count = report.log.count(entry);
        if (count > shown_one_by_one)
            console_.message(report.name, decimal(count) + " " + in_all + " " + decimal(shown_one_by_one) + " " +
                                              messages::are_shown);
    };
    total(RepairLog::Entry::split, messages::split_in_all);
    total(RepairLog::Entry::kept_misread, messages::misread_in_all);
    // Counts lost were told repair by repair above.
    for (const Fault& fault : report.faults)
        if (fault.kind != FaultKind::counts_lost) tell(console_, fault);
    total(RepairLog::Entry::counts_lost, messages::lossy_in_all);
}

void TextReport::check(const FileReport& report) {
    if (messages_only_) return;
    std::string line;
    switch (report.verdict) {
    case Verdict::sound:
    case Verdict::repaired:
        line = "sound";
        break;
    case Verdict::to_repair:
        line = colrow_records(report.repairs) + " to repair" + split_summary(report, messages::will_be_split);
        break;
    case Verdict::in_trouble: {
        const Fault& trouble = *report.trouble();
        line = located(trouble.failure.what(), trouble.failure.at);
        break;
    }
    }
    console_.print(report.name + ": " + line + "\n");
}

// A sound file goes without a word; a file in trouble gets its first fault
// on standard error, a repaired one its line.
void TextReport::in_place(const FileReport& report) {
    switch (report.verdict) {
    case Verdict::sound:
    case Verdict::to_repair:
        break;
    case Verdict::in_trouble:
        tell(console_, *report.trouble());
        break;
    case Verdict::repaired: {
        if (messages_only_) break;
        const std::uint64_t split = report.log.count(RepairLog::Entry::split);
        console_.print(report.name + ": " + colrow_records(report.repairs) + " repaired" +
                       split_summary(report, split == 1 ? messages::was_split : messages::were_split) + "\n");
        break;
    }
    }
}

void TextReport::end(const Tally& tally, int) {
    if (!many_ || messages_only_) return;
    switch (run_) {
    case RunKind::copy:
        break;
    case RunKind::check:
        console_.print(counted(tally.files(), "file", "files") + " checked: " + decimal(tally.sound) + " sound, " +
                       decimal(tally.to_repair) + " to repair, " + decimal(tally.in_trouble) + " in trouble\n");
        break;
    case RunKind::in_place:
        console_.print(counted(tally.files(), "file", "files") + ": " + decimal(tally.repaired) + " repaired, " +
                       decimal(tally.sound) + " already sound, " + decimal(tally.in_trouble) + " in trouble\n");
        break;
    }
}

} // namespace strmfix
