/*
 * Turns the result of one walk over a file into faults on its FileReport, and the report into a
 * Verdict. start_walk readies the report before the walk, so the stream rules carry the dates
 * asked for. After the walk, take_walk_result copies the format and the misread count. The add_
 * functions append faults: add_library_faults orders start, end of walk, then library end.
 * add_rule_faults must come once the walk is over, as it finishes the rules before reading their
 * findings. verdict_of then reads the faults and repairs.
 */
#include "reports/verdict.hpp"

#include "io/messages.hpp"
#include "walk/gds_records.hpp"

#include <utility>

namespace strmfix {

namespace {

// What the walk found wrong with the input of `report`, as a message about it tells it.
Failure problem_with(const FileReport& report, std::string what, std::optional<MessageOffset> at = {}) {
    // The first field, which a failed read fills with the walk's error, is 0 here: the fault lies
    // in the data, not in reading it.
    return {0, std::move(what), report.name, at};
}

// The kind of a fault the input's data showed.
FaultKind kind_of(DataFaultKind kind) {
    switch (kind) {
    case DataFaultKind::ends_early: return FaultKind::gzip_ends_early;
    case DataFaultKind::known_wrong: return FaultKind::corrupt_gzip;
    case DataFaultKind::trailing_data: return FaultKind::data_after_gzip;
    case DataFaultKind::other_format: return FaultKind::other_format;
    }
    // Reached only for a value outside DataFaultKind, since each case returns.
    return FaultKind::read_error;
}

// A stream of zero bytes only: a length word of 0 first, then nothing else.
bool holds_only_zero_bytes(const RunResult& result) {
    // A stream of four zero bytes, for instance, reads 4 bytes, ends clean with a first head of 0,
    // and is told as zero bytes rather than as lacking a HEADER; bytes_read > 0 leaves the empty
    // stream to its own fault.
    return result.bytes_read > 0 && result.end == RunEnd::clean && !result.unchecked_rest && result.first_head == 0;
}

} // namespace

void start_walk(FileReport& report, const SplitRules& rules) {
    report.max_split = rules.max_arrays;
    report.rules = StreamRules(rules.set_dates);
}

void take_walk_result(FileReport& report, const RunResult& result, const SplitRules& rules, bool compressed) {
    // Unknown when the read failed with no data fault and nothing read, or when the data was of
    // another format; then `compressed` keeps whatever the report held.
    const bool format_unknown =
        result.end == RunEnd::read_error &&
        (result.fault.what == nullptr ? result.bytes_read == 0 : result.fault.kind == DataFaultKind::other_format);
    if (!format_unknown) report.compressed = compressed;
    // Example: 3 well-formed COLROWs with unsigned counts, 1 of them kept for another reason,
    // gives 2 arrays that would have been split.
    if (!rules.split_unsigned) report.misread_arrays = result.unsigned_count - result.unsigned_kept_count;
}

Verdict verdict_of(const FileReport& report, bool written) {
    // Trouble is checked first, so a fault that is no warning outweighs any repair.
    if (report.trouble() != nullptr) return Verdict::in_trouble;
    if (report.rewrites()) return written ? Verdict::repaired : Verdict::to_repair;
    return Verdict::sound;
}

std::size_t add_input_faults(FileReport& report, const RunResult& result) {
    // Counted before, so the return holds only the faults added by this call.
    const std::size_t before = report.faults.size();
    switch (result.end) {
    case RunEnd::clean:
    // A failed write is no fault of the input, and nothing is added for it.
    case RunEnd::write_error:
        break;
    case RunEnd::inside_record:
        report.add_fault(FaultKind::cut_short,
                         problem_with(report, std::string(messages::input_ends_at) + " " +
                                                  decimal(result.bytes_read) + " " + messages::inside_record_at +
                                                  " " + decimal(result.record_offset)));
        // The fault just added also names the record the cut fell in, beside the end of input its
        // text gives.
        report.faults.back().within = MessageOffset{result.record_offset};
        break;
    case RunEnd::read_error:
        // A fault found in the data keeps its own text and offset, with whether that offset is in
        // the compressed bytes; a plain read failure carries the error and the bytes read so far.
        if (result.fault.what != nullptr)
            report.add_fault(kind_of(result.fault.kind),
                             problem_with(report, result.fault.what,
                                          MessageOffset{result.fault.offset, result.fault.compressed}));
        else
            report.add_fault(FaultKind::read_error,
                             {result.error, {}, report.name, MessageOffset{result.bytes_read}});
        break;
    }
    // Told in addition to how the walk ended, whatever that was.
    if (result.unchecked_rest) {
        report.add_fault(FaultKind::unchecked_data,
                         problem_with(report,
                                      std::string(messages::length_word) + " " + decimal(result.unchecked_length) +
                                          ": " + messages::copied_unchecked,
                                      MessageOffset{result.unchecked_offset}));
    }
    return report.faults.size() - before;
}

void add_library_start_fault(FileReport& report, const RunResult& result, bool warning) {
    // A failed read or write is told on its own, and a stream starting with a HEADER lacks nothing
    // at its start.
    if (result.end == RunEnd::read_error || result.end == RunEnd::write_error || result.begins_with_header())
        return;
    // The empty stream is tested first, so the zero-bytes test below never sees 0 bytes read.
    if (result.bytes_read == 0) return report.add_fault(FaultKind::empty, problem_with(report, messages::empty_stream), warning);
    // Cut inside its first four bytes: the cut is what there is to tell.
    if (result.end == RunEnd::inside_record && result.first_head_size < 4) return;
    if (holds_only_zero_bytes(result))
        return report.add_fault(FaultKind::only_zero_bytes, problem_with(report, messages::only_zero_bytes), warning);
    report.add_fault(FaultKind::no_header, problem_with(report, messages::no_header), warning);
}

void add_library_end_fault(FileReport& report, const RunResult& result, bool warning) {
    // Only a stream read fully and cleanly, with content other than zero bytes, can be said to
    // lack ENDLIB.
    if (result.end != RunEnd::clean || result.unchecked_rest || result.ends_with_endlib || result.bytes_read == 0 ||
        holds_only_zero_bytes(result))
        return;
    report.add_fault(FaultKind::no_endlib, problem_with(report, messages::no_endlib), warning);
}

bool add_library_faults(FileReport& report, const RunResult& result) {
    const std::size_t before = report.faults.size();
    // Passed false: for --check and --in-place these are faults, not warnings.
    add_library_start_fault(report, result, false);
    add_input_faults(report, result);
    add_library_end_fault(report, result, false);
    return report.faults.size() > before;
}

namespace {

std::string finding_text(const RuleFinding& finding) {
    // For bad_date, the finding's count holds the record type, which picks BGNLIB or BGNSTR.
    switch (finding.rule) {
    case StreamRule::long_record:
        return std::string(messages::record_of) + " " + decimal(finding.count) + " " + messages::bytes_over_signed_length;
    case StreamRule::bad_date:
        return std::string(finding.count == gdsii::record::BGNLIB ? "BGNLIB" : "BGNSTR") + " " +
               messages::date_is_no_time;
    case StreamRule::duplicate_structure:
        return std::string(messages::structure) + " " + quote_name(finding.name) + " " + messages::defined_again;
    case StreamRule::undefined_structure:
        return std::string(messages::structure) + " " + quote_name(finding.name) + " " + messages::never_defined;
    case StreamRule::name_padding:
        return std::string(messages::structure_name) + " " + quote_name(finding.name) + " " +
               messages::nul_before_last;
    case StreamRule::name_characters:
        return std::string(messages::structure_name) + " " + quote_name(finding.name) + " " +
               messages::bytes_outside;
    case StreamRule::padding_after_endlib:
        return decimal(finding.count) + " " + messages::padding_after_endlib;
    }
    // Reached only for a value outside StreamRule.
    return "";
}

} // namespace

void add_rule_faults(FileReport& report, const RunResult& result, const SplitRules& rules) {
    const bool padding = result.padding_after_endlib();
    // The padding is handed to the rules before finish() so it shows among the findings; with
    // padding at 1000 and 1024 bytes read it is 24 bytes.
    if (padding) report.rules.padding_after_endlib(result.padding_offset, result.bytes_read - result.padding_offset);
    report.rules.finish();
    for (const RuleFinding& finding : report.rules.findings()) {
        report.add_fault(kind_of(finding.rule), problem_with(report, finding_text(finding), MessageOffset{finding.offset}),
                         /*warning=*/true);
        // Every finding is added as a warning; those whose rule is no warning are marked info as
        // well.
        report.faults.back().info = !rule_is_warning(finding.rule);
    }
    // 0 when no date was asked for, so no date is set.
    report.dates_to_set = rules.set_dates ? report.rules.dates_to_set() : 0;
    report.drops_padding = rules.trim_after_endlib && padding;
}

void add_counts_lost_fault(FileReport& report, RunKind run) {
    const std::uint64_t lost = report.log.count(RepairLog::Entry::counts_lost);
    if (lost == 0) return;
    const Repair* first = nullptr;
    for (const Repair& repair : report.log.kept())
        if (repair.lossy()) {
            first = &repair;
            break;
        }
    std::string what = counts_lost_text(*first, report.max_split);
    // A copy names the first lossy record alone; --check and --in-place put the count of lost
    // records first.
    if (run != RunKind::copy)
        what = counted(lost, "COLROW record", "COLROW records") + " " + messages::lossy_cannot_keep + " " + what;
    report.add_fault(FaultKind::counts_lost, problem_with(report, std::move(what), MessageOffset{first->offset}));
}

void add_over_limit_fault(FileReport& report, RunKind run) {
    if (report.over_limit == 0) return;
    const Repair* first = nullptr;
    for (const Repair& repair : report.log.kept())
        if (repair.over_limit()) {
            first = &repair;
            break;
        }
    // No kept repair over the limit to name: no fault is added, though over_limit is nonzero.
    if (first == nullptr) return;
    std::string what = first->lossy() ? counts_lost_text(*first, report.max_split)
                                      : kept_misread_text(*first, report.max_split);
    what = counted(report.over_limit, "COLROW record", "COLROW records") + " " + messages::over_limit_cannot_split +
           " " + what;
    report.add_fault(FaultKind::over_split_limit, problem_with(report, std::move(what), MessageOffset{first->offset}));
    // The copy told each such array already, one by one: the fault gives
    // its status, not a further line.
    if (run == RunKind::copy) report.faults.back().quiet = true;
}

} // namespace strmfix
