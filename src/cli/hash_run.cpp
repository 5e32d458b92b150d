#include "cli/hash_run.hpp"

#include "reports/exit_status.hpp"
#include "reports/file_report.hpp"
#include "files/input_file.hpp"
#include "cli/pipeline.hpp"
#include "cli/progress.hpp"
#include "reports/text_report.hpp"
#include "reports/verdict.hpp"
#include "io/out_of_memory.hpp"

#include <memory>
#include <span>
#include <string>
#include <vector>

// SHA-256 through libcrypto's own SHA256_* functions rather than EVP: EVP
// reaches the provider machinery, whose tables, linked from the static
// archive, are relocated and so touched by every run at start-up. The
// functions are deprecated in OpenSSL 3 in favour of EVP but kept, and take
// the same SHA instructions.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace strmfix {

namespace {

// The sink of a walk whose output is hashed: lends one block over and
// over, and feeds each piece to SHA-256 as it is submitted.
class DigestSink final : public BlockSink {
public:
    DigestSink() : storage_(std::make_unique_for_overwrite<std::byte[]>(block_headroom + default_block_size)) {}
    DigestSink(const DigestSink&) = delete;
    DigestSink& operator=(const DigestSink&) = delete;

    // Starts the hash of a new stream.
    void start() { SHA256_Init(&context_); }
    Block acquire() override { return {storage_.get() + block_headroom, default_block_size}; }
    int submit(std::span<const Piece> pieces) override {
        for (const Piece piece : pieces)
            SHA256_Update(&context_, piece.data(), piece.size());
        return 0;
    }
    int finish() override { return 0; }
    // The hash in lower-case hex, as sha256sum prints it.
    std::string hex() {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256_Final(digest, &context_);
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        for (const unsigned char byte : digest) {
            text.push_back(digits[byte >> 4]);
            text.push_back(digits[byte & 15]);
        }
        return text;
    }

private:
    std::unique_ptr<std::byte[]> storage_;
    SHA256_CTX context_{};
};

// "HEX  NAME\n" as sha256sum writes it: a name holding a backslash or a
// line end is written with those escaped, and the line starts with a
// backslash.
std::string hash_line(const std::string& hex, std::string_view path) {
    std::string name;
    bool escaped = false;
    for (const char c : path) {
        if (c == '\\') name += "\\\\";
        else if (c == '\n') name += "\\n";
        else {
            name.push_back(c);
            continue;
        }
        escaped = true;
    }
    return (escaped ? "\\" : "") + hex + "  " + name + "\n";
}

// Hands the records the stream's rules look at on to `inner`, but for
// BGNLIB and BGNSTR: their dates are left out of the hash, so a date that
// is no calendar time is not told.
class LeavingDates final : public RepairListener {
public:
    explicit LeavingDates(RepairListener& inner) noexcept : inner_(inner) {}
    void repaired(const Repair& repair) override { inner_.repaired(repair); }
    void watched(const WatchedRecord& record) override {
        if (!dates_left_out(record)) inner_.watched(record);
    }
    void watched_records(std::span<const WatchedRecord> records) override {
        kept_.clear();
        for (const WatchedRecord& record : records)
            if (!dates_left_out(record)) kept_.push_back(record);
        inner_.watched_records(kept_);
    }

private:
    static bool dates_left_out(const WatchedRecord& record) noexcept {
        const std::uint32_t type = record.head & 0xFFFF;
        return (record.head >> 16) <= longest_signed_record && (type == bgnlib_type || type == bgnstr_type);
    }

    RepairListener& inner_;
    std::vector<WatchedRecord> kept_; // reused from block to block
};

FileReport report_for(std::string_view path) {
    FileReport report;
    report.path = std::string(path);
    report.name = path == standard_stream_name ? "standard input" : quote_name(path);
    return report;
}

// Whether the walk went through the whole stream, every record framed:
// only then is there a stream strmfix would write in full.
bool walked_through(const RunResult& result) {
    return result.end == RunEnd::clean && !result.unchecked_rest;
}

} // namespace

SplitRules hash_rules(SplitRules rules) noexcept {
    rules.set_dates = StreamDate{};
    rules.trim_after_endlib = true;
    return rules;
}

int hash_files(Console& console, std::span<const std::string_view> paths, const RunSettings& settings,
               const ThreadPlan&) {
    // The hash lines alone go to standard output; the problems of each file
    // are told on standard error as a copy tells them.
    TextReport problems(console, RunKind::copy, false, TextReport::messages_only);
    const SplitRules rules = hash_rules(settings.split);
    DigestSink sink;
    Tally tally;
    for (const std::string_view path : paths) {
        FileReport report = report_for(path);
        report.max_split = rules.max_arrays;
        Outcome<InputFile> input = open_input(path, console.streams());
        if (!input) {
            report.add_fault(input.failure());
            report.verdict = Verdict::in_trouble;
        } else {
            report.name = input->name;
            start_walk(report, rules);
            sink.start();
            SourceChain source(*input, &console);
            RepairRecorder recorder(report, source.progress() != nullptr ? source.progress()->repairs() : nullptr);
            LeavingDates listener(recorder);
            const RunResult result = source.walk_into(sink, listener, rules);
            take_walk_result(report, result, rules, source.compressed());
            // As a copy: a stream that is no whole library is hashed with a
            // warning; one cut short or with data past a length word of 0 or
            // 1 has no hash, as it has no whole output.
            add_library_start_fault(report, result, /*warning=*/true);
            add_input_faults(report, result);
            add_library_end_fault(report, result, /*warning=*/true);
            // The hash leaves the dates and the padding after ENDLIB out:
            // what they hold is not told.
            RunResult told = result;
            told.zero_padding = false;
            add_rule_faults(report, told, rules);
            add_counts_lost_fault(report, RunKind::copy);
            add_over_limit_fault(report, RunKind::copy);
            report.verdict = report.trouble() != nullptr ? Verdict::in_trouble : Verdict::sound;
            // Counts lost or arrays not split: the hash is still of what a
            // copy writes, and the status says the copy is not exact.
            if (walked_through(result)) console.print(hash_line(sink.hex(), path));
        }
        tally.count(report, settings.strict);
        problems.file(report);
    }
    return exit_status::of(RunKind::copy, tally);
}

} // namespace strmfix
