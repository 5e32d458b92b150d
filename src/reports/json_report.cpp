/*
 * Writes the JSON Lines report. Each call to file first hands the report to the messages-only
 * TextReport, so standard error keeps its usual messages, and then builds one ordered JSON object
 * from the FileReport and prints it as a single line. end prints a closing object from the Tally.
 * Ordered JSON keeps keys in insertion order, so fields come out in the order they are assigned
 * below.
 */
#include "reports/json_report.hpp"

#include "reports/facts_json.hpp"

#include <nlohmann/json.hpp>

namespace strmfix {

namespace {

using Json = nlohmann::ordered_json;

// The names match the summary keys written in end; a value outside the enum falls through to
// "in-trouble".
std::string_view verdict_name(Verdict verdict) {
    switch (verdict) {
    case Verdict::sound: return "sound";
    case Verdict::to_repair: return "needs-repair";
    case Verdict::repaired: return "repaired";
    case Verdict::in_trouble: return "in-trouble";
    }
    return "in-trouble";
}

// One line of JSON. Text that is not valid UTF-8 (only a file name can be:
// every other text is the program's own or quoted) has its bad bytes
// replaced by U+FFFD; the file name's bytes are also given in hex.
std::string line_of(const Json& object) {
    // An indent of -1 keeps the object on one line, and the replace handler swaps bad UTF-8 bytes
    // instead of throwing.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool valid_utf8(const std::string& text) {
    // Dumping with the default strict handler throws type_error on invalid UTF-8, and that throw
    // is the test.
    try {
        (void)Json(text).dump();
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

std::string hex_of(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // Each byte becomes two lowercase digits, high nibble first: byte 0xC3 gives "c3".
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 15]);
    }
    return hex;
}

} // namespace

void JsonReport::file(const FileReport& report) {
    messages_.file(report);
    Json object;
    object["version"] = json_report_version;
    object["file"] = report.path;
    // file_bytes appears only for a name that is not UTF-8; "file" then holds the text with its
    // bad bytes replaced.
    if (!valid_utf8(report.path)) object["file_bytes"] = hex_of(report.path);
    object["verdict"] = verdict_name(report.verdict);
    // An unset compressed flag gives null, true gives "gzip" and false gives "gds".
    object["format"] = report.compressed ? Json(*report.compressed ? "gzip" : "gds") : Json(nullptr);
    object["repairs"] = report.repairs;
    Json splits = Json::array(), not_split = Json::array();
    // Only the entries the log keeps are listed here.
    for (const Repair& repair : report.log.kept()) {
        Json entry;
        entry["offset"] = repair.offset;
        // As the record's rule reads them: a 4-byte count signed, a
        // well-formed COLROW's count unsigned.
        entry["columns"] = repair.well_formed ? std::int64_t{repair.columns} : std::int64_t{repair.signed_columns()};
        entry["rows"] = repair.well_formed ? std::int64_t{repair.rows} : std::int64_t{repair.signed_rows()};
        // An array of a well-formed COLROW, which --split-unsigned splits,
        // not a repaired 12-byte record.
        entry["well_formed"] = repair.well_formed;
        if (repair.split()) {
            entry["arrays"] = repair.arrays;
            splits.push_back(std::move(entry));
        } else {
            entry["instances_lost"] = repair.lossy();
            const std::string why = why_not_split(repair, report.max_split);
            // An empty reason is written as null rather than "".
            entry["why"] = why.empty() ? Json(nullptr) : Json(why);
            entry["over_split_limit"] = repair.kept_why == KeptWhy::over_limit;
            not_split.push_back(std::move(entry));
        }
    }
    const auto count = [&](RepairLog::Entry entry) { return report.log.count(entry); };
    object["splits"] = std::move(splits);
    // The totals come from the log's counts rather than the arrays, so they can be larger than the
    // arrays when the log keeps only some entries.
    object["splits_total"] = count(RepairLog::Entry::split) + count(RepairLog::Entry::unsigned_split);
    object["not_split"] = std::move(not_split);
    object["not_split_total"] = count(RepairLog::Entry::counts_lost) + count(RepairLog::Entry::kept_misread) +
                                count(RepairLog::Entry::unsigned_kept);
    object["misread_arrays"] = report.misread_arrays;
    Json problems = Json::array();
    for (const Fault& fault : report.faults) {
        Json problem;
        problem["kind"] = fault_name(fault.kind);
        // info outranks warning, and a fault marked as neither is an error.
        problem["severity"] = fault.info ? "info" : fault.warning ? "warning" : "error";
        const std::optional<MessageOffset> at = fault.offset();
        // A fault with no offset gets null here, and offset_compressed is then false.
        problem["offset"] = at ? Json(at->offset) : Json(nullptr);
        problem["offset_compressed"] = at && at->compressed;
        problem["message"] = fault.message();
        problems.push_back(std::move(problem));
    }
    object["problems"] = std::move(problems);
    object["structures"] = report.rules.structures();
    object["top_structures"] = report.rules.top_structures();
    object["top_structures_total"] = report.rules.top_structures_total();
    // Fact fields are added only when the report carries facts.
    if (report.facts) put_facts(object, *report.facts);
    console_.print(line_of(object));
}

void JsonReport::end(const Tally& tally, int status) {
    Json summary;
    summary["version"] = json_report_version;
    summary["files"] = tally.files();
    summary["sound"] = tally.sound;
    summary["needs-repair"] = tally.to_repair;
    summary["repaired"] = tally.repaired;
    summary["in-trouble"] = tally.in_trouble;
    summary["status"] = status;
    summary["warnings"] = tally.warnings;
    summary["info"] = tally.infos;
    Json object;
    // The counts sit under one "summary" key, so a reader can tell this last object from the
    // per-file objects.
    object["summary"] = std::move(summary);
    console_.print(line_of(object));
}

} // namespace strmfix
