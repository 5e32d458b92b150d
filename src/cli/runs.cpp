#include "cli/runs.hpp"

#include "cli/file_policy.hpp"
#include "cli/pipeline.hpp"
#include "io/dense_output.hpp"
#include "io/messages.hpp"
#include "walk/record_copier.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace strmfix {

namespace {

// Lossy repairs are told one by one up to this many, then as a total.
constexpr std::uint64_t lossy_warnings_shown = 5;

std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
    return decimal(count) + " " + std::string(count == 1 ? one : many);
}

// A signed count as decimal digits.
std::string signed_decimal(std::int32_t value) {
    if (value >= 0) return decimal(static_cast<std::uint64_t>(value));
    std::string text = decimal(static_cast<std::uint64_t>(-static_cast<std::int64_t>(value)));
    text.insert(text.begin(), '-');
    return text;
}

// "COLROW counts C x R", the counts signed, as the format reads them.
std::string colrow_counts(const Repair& repair) {
    return std::string(messages::colrow_counts) + " " + signed_decimal(repair.signed_columns()) + " x " +
           signed_decimal(repair.signed_rows());
}

// Why the array of a repair with a count over 32767 was not split, or
// empty when the walk did not find out.
std::string why_not_split(const Repair& repair, const SplitRules& rules) {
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
               messages::over_the_limit_of + " " + decimal(rules.max_arrays) + " " + messages::max_split_raises;
    }
    return "";
}

std::string lossy_warning(const Repair& repair, const SplitRules& rules) {
    const std::string kept = decimal(repair.columns & 0xFFFF) + " x " + decimal(repair.rows & 0xFFFF);
    const std::string why = why_not_split(repair, rules);
    // Without an XY record after it, either 4-byte counts that do not fit
    // or a sound COLROW with no XY record after its 8 bytes: the bytes
    // alone cannot tell which.
    if (why.empty() || repair.kept_why == KeptWhy::no_xy)
        return colrow_counts(repair) + " " + messages::counts_do_not_fit + " " + kept;
    return colrow_counts(repair) + " " + messages::not_split_lossy + " " + why + "; " + messages::kept_counts + " " +
           kept;
}

// An AREF element written as several: nothing was lost, but the layout
// changed shape, so the user hears of it.
std::string split_note(const Repair& repair) {
    return colrow_counts(repair) + " " +
           messages::counts_over_one_colrow + " " + counted(repair.arrays, "array", "arrays");
}

// Counts of 32768 to 65535 kept in their 16 bits: readers that take the
// count as signed, as the format defines it, see a negative count.
std::string read_as_negative_warning(const Repair& repair, const SplitRules& rules) {
    const std::string why = why_not_split(repair, rules);
    if (why.empty()) return colrow_counts(repair) + " " + messages::counts_kept_misread;
    return colrow_counts(repair) + " " + messages::not_split_misread + " " + why + "; " + messages::kept_misread;
}

// What the --check and --in-place lines add for split arrays.
std::string split_summary(const RunResult& result, const char* split_into) {
    if (result.split_count == 0) return "";
    return "; " + counted(result.split_count, "array", "arrays") + " " + split_into + " " +
           decimal(result.split_arrays);
}

// --split-unsigned: an array of a well-formed COLROW written as several.
std::string unsigned_split_note(const Repair& repair) {
    return colrow_counts(repair) + " " + messages::counts_misread_split + " " +
           counted(repair.arrays, "array", "arrays");
}

// --split-unsigned: such an array that is not split, as it stands.
std::string unsigned_kept_warning(const Repair& repair, const SplitRules& rules) {
    return colrow_counts(repair) + " " + messages::not_split_misread + " " + why_not_split(repair, rules) + "; " +
           messages::left_misread;
}

// What a listener keeps of the repairs when no notice is due.
class RepairCounter final : public RepairListener {
public:
    void repaired(const Repair& repair) override {
        if (repair.lossy() && !first_lossy) first_lossy = repair;
        if (repair.over_limit() && !first_over_limit) first_over_limit = repair;
    }
    std::optional<Repair> first_lossy;
    // Not split, as the split would pass the limit.
    std::optional<Repair> first_over_limit;
};

// The notice for each repair, and a line for one that lost counts, split an
// array or kept counts that signed readers misread, told once the output
// that holds them is in place: a run that puts nothing in place tells none,
// so that the notices count what OUT holds. They are numbered from 0, so
// their count and the first repairs of each kind are all that is kept
// meanwhile.
class RepairReporter final : public RepairListener {
public:
    RepairReporter(ProgressLine* progress, const SplitRules& rules) noexcept : progress_(progress), rules_(rules) {}

    void repaired(const Repair& repair) override {
        // An array of a well-formed COLROW, split or not, has no notice.
        if (!repair.well_formed) {
            ++count_;
            if (progress_ != nullptr) progress_->add_repair();
        }
        std::uint64_t* seen = repair.lossy()                                   ? &lossy_
                              : repair.split()                                 ? &split_
                              : repair.read_as_negative() || repair.well_formed ? &read_as_negative_
                                                                               : nullptr;
        if (seen != nullptr && ++*seen <= lossy_warnings_shown) told_.push_back(repair);
    }

    void tell(Console& console, const std::string& input_name) const {
        char line[40] = "colrow ";
        for (std::uint64_t index = 0; index < count_; ++index) {
            char* end = std::to_chars(line + 7, line + sizeof line - 2, index).ptr;
            *end++ = ' ';
            *end++ = '\n';
            console.notice({line, static_cast<std::size_t>(end - line)});
        }
        for (const Repair& repair : told_) {
            const std::string what = repair.lossy()                        ? lossy_warning(repair, rules_)
                                     : repair.well_formed && repair.split() ? unsigned_split_note(repair)
                                     : repair.split()                       ? split_note(repair)
                                     : repair.well_formed ? unsigned_kept_warning(repair, rules_)
                                                          : read_as_negative_warning(repair, rules_);
            console.message(input_name, what, MessageOffset{repair.offset});
        }
        // The totals, where more were seen than were shown one by one.
        if (split_ > lossy_warnings_shown)
            console.message(input_name, decimal(split_) + " " + messages::split_in_all + " " +
                                            decimal(lossy_warnings_shown) + " " + messages::are_shown);
        if (read_as_negative_ > lossy_warnings_shown)
            console.message(input_name, decimal(read_as_negative_) + " " + messages::misread_in_all + " " +
                                            decimal(lossy_warnings_shown) + " " + messages::are_shown);
    }

private:
    ProgressLine* progress_;
    SplitRules rules_;
    std::uint64_t count_ = 0;
    // The repairs told one by one, in order: up to lossy_warnings_shown of
    // each kind (counts lost, an array split, counts kept that signed
    // readers misread).
    std::vector<Repair> told_;
    std::uint64_t lossy_ = 0;
    std::uint64_t split_ = 0;
    std::uint64_t read_as_negative_ = 0;
};

// What the walk found wrong with the input named `input`, as a message about it tells it.
Failure problem_with(const std::string& input, std::string what, std::optional<MessageOffset> at = {}) {
    return {0, std::move(what), input, at};
}

// What is wrong with a run's input: how the walk ended, and the rest it could not check.
std::vector<Failure> input_problems(const RunResult& result, const std::string& input) {
    std::vector<Failure> problems;
    switch (result.end) {
    case RunEnd::clean:
    case RunEnd::write_error:
        break;
    case RunEnd::inside_record:
        problems.push_back(problem_with(input, std::string(messages::input_ends_at) + " " +
                                                   decimal(result.bytes_read) + " " + messages::inside_record_at +
                                                   " " + decimal(result.record_offset)));
        break;
    case RunEnd::read_error:
        if (result.fault.what != nullptr)
            problems.push_back(
                problem_with(input, result.fault.what, MessageOffset{result.fault.offset, result.fault.compressed}));
        else
            problems.push_back({result.error, {}, input, MessageOffset{result.bytes_read}});
        break;
    }
    if (result.unchecked_rest) {
        problems.push_back(problem_with(input,
                                        std::string(messages::length_word) + " " + decimal(result.unchecked_length) +
                                            ": " + messages::copied_unchecked,
                                        MessageOffset{result.unchecked_offset}));
    }
    return problems;
}

// A stream of zero bytes only: a length word of 0 first, then nothing else.
bool holds_only_zero_bytes(const RunResult& result) {
    return result.bytes_read > 0 && result.end == RunEnd::clean && !result.unchecked_rest && result.first_head == 0;
}

// What a library lacks at its start: a HEADER record as its first record.
// An empty stream and one of zero bytes only are told as such.
std::optional<Failure> library_start_problem(const RunResult& result, const std::string& input) {
    if (result.end == RunEnd::read_error || result.end == RunEnd::write_error || result.begins_with_header())
        return {};
    if (result.bytes_read == 0) return problem_with(input, messages::empty_stream);
    // Cut inside its first four bytes: the cut is what there is to tell.
    if (result.end == RunEnd::inside_record && result.first_head_size < 4) return {};
    if (holds_only_zero_bytes(result)) return problem_with(input, messages::only_zero_bytes);
    return problem_with(input, messages::no_header);
}

// What a library lacks at its end: ENDLIB as the last record, before the
// end or the zero padding. A stream cut inside a record, or with data after
// a length word of 0 or 1, is told as that; an empty one at its start.
std::optional<Failure> library_end_problem(const RunResult& result, const std::string& input) {
    if (result.end != RunEnd::clean || result.unchecked_rest || result.ends_with_endlib || result.bytes_read == 0 ||
        holds_only_zero_bytes(result))
        return {};
    return problem_with(input, messages::no_endlib);
}

// The problems of a run's input as --check and --in-place tell them: what
// the library lacks at its start first, then how the walk ended, then what
// it lacks at its end.
std::vector<Failure> library_problems(const RunResult& result, const std::string& input) {
    std::vector<Failure> problems;
    if (std::optional<Failure> start = library_start_problem(result, input)) problems.push_back(std::move(*start));
    for (Failure& problem : input_problems(result, input)) problems.push_back(std::move(problem));
    if (std::optional<Failure> end = library_end_problem(result, input)) problems.push_back(std::move(*end));
    return problems;
}

// What a look at a file finds, as --check tells it and as --in-place
// decides by: nothing to repair, COLROW records to repair, or trouble the
// repair cannot mend (the first problem says which).
enum class Verdict : std::uint8_t { sound, to_repair, in_trouble };

// A file's walk without output.
struct Examination {
    Verdict verdict = Verdict::sound;
    RunResult result;
    bool compressed = false;
    Failure trouble; // in_trouble: the first problem, a lossy repair among them
};

Examination examine(const InputFile& input, LookSink& sink, const SplitRules& rules) {
    Examination exam;
    SourceChain source(input);
    RepairCounter counter;
    exam.result = source.walk_into(sink, counter, rules);
    exam.compressed = source.compressed();
    std::vector<Failure> problems = library_problems(exam.result, input.name);
    if (counter.first_lossy) {
        problems.push_back(problem_with(input.name,
                                        counted(exam.result.lossy_count, "COLROW record", "COLROW records") + " " +
                                            messages::lossy_cannot_keep + " " +
                                            lossy_warning(*counter.first_lossy, rules),
                                        MessageOffset{counter.first_lossy->offset}));
    }
    if (counter.first_over_limit) {
        problems.push_back(problem_with(input.name,
                                        counted(exam.result.over_limit_count, "COLROW record", "COLROW records") + " " +
                                            messages::over_limit_cannot_split + " " +
                                            (counter.first_over_limit->lossy()
                                                 ? lossy_warning(*counter.first_over_limit, rules)
                                                 : read_as_negative_warning(*counter.first_over_limit, rules)),
                                        MessageOffset{counter.first_over_limit->offset}));
    }
    if (!problems.empty()) {
        exam.verdict = Verdict::in_trouble;
        exam.trouble = std::move(problems.front());
    } else {
        exam.verdict = exam.result.colrow_count > 0 || exam.result.unsigned_split_count > 0 ? Verdict::to_repair
                                                                                           : Verdict::sound;
    }
    return exam;
}

// How the files of a --check or --in-place run ended, for its summary and
// its status. A file to repair is counted once it is repaired, with
// --in-place.
struct Tally {
    std::uint64_t sound = 0, to_repair = 0, in_trouble = 0;

    void count(Verdict verdict) {
        switch (verdict) {
        case Verdict::sound: ++sound; break;
        case Verdict::to_repair: ++to_repair; break;
        case Verdict::in_trouble: ++in_trouble; break;
        }
    }
    std::uint64_t files() const noexcept { return sound + to_repair + in_trouble; }
};

// Tells a failure in one message.
void tell(Console& console, const Failure& failure) { console.message(failure.file, failure.what(), failure.at); }

// Tells a failure in one message and gives `status`.
template <class Status = int>
Status told(Console& console, const Failure& failure, Status status = EXIT_FAILURE) {
    tell(console, failure);
    return status;
}

std::string colrow_records(std::uint64_t count) { return counted(count, "COLROW record", "COLROW records"); }

// The line of a file with something to repair: its COLROW records and the
// arrays split, to be (`done` false) or done.
std::string repairs_line(const RunResult& result, bool done) {
    std::string line;
    if (result.colrow_count > 0) {
        line = colrow_records(result.colrow_count) + (done ? " repaired" : " to repair") +
               split_summary(result, !done                   ? messages::will_be_split
                                     : result.split_count == 1 ? messages::was_split
                                                               : messages::were_split);
    }
    if (result.unsigned_split_count > 0) {
        if (!line.empty()) line += "; ";
        line += counted(result.unsigned_split_count, "array", "arrays") + " " +
                (!done                                 ? messages::unsigned_will_be_split
                 : result.unsigned_split_count == 1 ? messages::unsigned_was_split
                                                    : messages::unsigned_were_split) +
                " " + decimal(result.unsigned_split_arrays);
    }
    return line;
}

} // namespace

int copy_file(Console& console, std::string_view input_path, std::string_view output_path,
              const RunSettings& settings) {
    Outcome<InputFile> opened_input = open_input(input_path, console.streams());
    if (!opened_input) return told(console, opened_input.failure());
    const InputFile& input = *opened_input;
    Outcome<OutputFile> opened_output = OutputFile::open(output_path, input, console.streams());
    if (!opened_output) return told(console, opened_output.failure());
    OutputFile& output = *opened_output;
    // Data and notices never share a stream.
    if (output.is_standard_output()) console.notices_to_standard_error();
    OutputChain chain(settings.plan);
    // Compressed by the name of the file written: a link's target, not the
    // link's own name.
    BlockSink& sink =
        chain.start(output, output_path != standard_stream_name && ends_with_gz(output.file_name()));
    SourceChain source(input, &console);
    RepairReporter reporter(source.progress(), settings.split);
    const RunResult result = source.walk_into(sink, reporter, settings.split);

    if (result.end == RunEnd::write_error) {
        output.discard();
        // A reader of the output stream that quit early has had all it wanted.
        if (!(output.is_standard_output() && result.error == EPIPE))
            console.message(output.name(), std::strerror(result.error));
        return EXIT_FAILURE;
    }
    const std::vector<Failure> problems = input_problems(result, input.name);
    if (result.end == RunEnd::read_error &&
        (result.bytes_read == 0 || result.fault.kind == DataFaultKind::known_wrong)) {
        // Nothing of the stream came through, or what came is known wrong
        // (a gzip check failed): an existing OUT is worth more.
        output.discard();
    } else if (const Outcome<void> placed = output.put_in_place(); !placed) {
        // What was read is kept even when the input failed part-way.
        if (output.is_standard_output() && placed.failure().error == EPIPE) return EXIT_FAILURE;
        return told(console, placed.failure());
    }
    reporter.tell(console, input.name);
    // A stream of records that is no whole library is copied all the same,
    // with a warning that leaves the status as it is.
    if (std::optional<Failure> start = library_start_problem(result, input.name)) tell(console, *start);
    for (const Failure& problem : problems) tell(console, problem);
    if (std::optional<Failure> end = library_end_problem(result, input.name)) tell(console, *end);
    if (result.lossy_count > lossy_warnings_shown) {
        console.message(input.name, decimal(result.lossy_count) +
                                        " " + messages::lossy_in_all + " " + decimal(lossy_warnings_shown) +
                                        " " + messages::are_shown);
    }
    return problems.empty() && result.lossy_count == 0 && result.over_limit_count == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

int check_files(Console& console, std::span<const std::string_view> paths, const RunSettings& settings) {
    Tally tally;
    LookSink look;
    for (const std::string_view path : paths) {
        Outcome<InputFile> input = open_input(path, console.streams());
        Examination exam;
        if (!input) {
            exam.verdict = Verdict::in_trouble;
            exam.trouble = input.failure();
        } else {
            exam = examine(*input, look, settings.split);
        }
        tally.count(exam.verdict);
        std::string line;
        switch (exam.verdict) {
        case Verdict::sound: line = "sound"; break;
        case Verdict::to_repair: line = repairs_line(exam.result, false); break;
        case Verdict::in_trouble: line = located(exam.trouble.what(), exam.trouble.at); break;
        }
        // Arrays whose well-formed counts readers disagree on, which the
        // option would split: no trouble, but worth a word.
        if (exam.verdict != Verdict::in_trouble && exam.result.unsigned_count > 0 && !settings.split.split_unsigned)
            line += "; " + counted(exam.result.unsigned_count, "array", "arrays") + " " +
                    (exam.result.unsigned_count == 1 ? messages::array_has_misread_counts
                                                     : messages::arrays_have_misread_counts);
        console.print((input ? input->name : input.failure().file) + ": " + line + "\n");
    }
    if (paths.size() > 1) {
        console.print(counted(tally.files(), "file", "files") + " checked: " + decimal(tally.sound) + " sound, " +
                      decimal(tally.to_repair) + " to repair, " + decimal(tally.in_trouble) + " in trouble\n");
    }
    if (tally.in_trouble > 0) return 2;
    return tally.to_repair > 0 ? 1 : 0;
}

namespace {

// Writes `bytes` through `sink`, block by block, and finishes it; returns
// the first errno, or 0.
int write_through(BlockSink& sink, std::span<const std::byte> bytes) {
    DenseOutput dense(sink);
    int error = dense.put_bytes(bytes);
    if (error == 0) error = dense.flush();
    const int finish_error = sink.finish();
    return error != 0 ? error : finish_error;
}

// What a --in-place run keeps from one file to the next.
class InPlaceRun {
public:
    InPlaceRun(Console& console, std::string_view backup_suffix, const RunSettings& settings) noexcept
        : console_(console), backup_suffix_(backup_suffix), plan_(settings.plan), rules_(settings.split) {}

    // One file: looked at, and rewritten only when it has COLROW records to
    // repair and nothing the repair cannot mend. Returns how it ended;
    // troubles are told on the way.
    Verdict repair(std::string_view path);

private:
    Console& console_;
    std::string_view backup_suffix_;
    ThreadPlan plan_;
    SplitRules rules_;
    // Built once for all the files: the block the look at each file is
    // walked in, and a ring with its writer thread.
    LookSink look_;
    std::optional<OutputChain> chain_;
    // The originals kept under a backup name in this run: never taken as
    // files to repair when they are named later in the list.
    std::vector<std::pair<dev_t, ino_t>> backups_;
};

Verdict InPlaceRun::repair(std::string_view path) {
    if (path == standard_stream_name) {
        console_.message("standard input", messages::not_in_place);
        return Verdict::in_trouble;
    }
    Outcome<InputFile> opened = open_input(path, console_.streams(), /*regular_only=*/true);
    if (!opened) return told(console_, opened.failure(), Verdict::in_trouble);
    const InputFile& input = *opened;
    const auto trouble = [&](std::string_view what) {
        console_.message(input.name, what);
        return Verdict::in_trouble;
    };
    const std::pair identity{input.status.st_dev, input.status.st_ino};
    if (std::find(backups_.begin(), backups_.end(), identity) != backups_.end())
        return trouble(messages::backup_of_this_run);
    // A look first, so that a sound file is never rewritten (same inode,
    // same time) and a file in trouble is left as it is. A file that fits
    // in a block keeps the look's output, splits and all, to be written as
    // it stands: a run over many small files reads and walks each once.
    const bool small = static_cast<std::uint64_t>(input.status.st_size) + block_headroom <= ring_block_size;
    look_.keep_up_to(small ? 2 * default_block_size : 0);
    const Examination exam = examine(input, look_, rules_);
    if (exam.verdict == Verdict::in_trouble) return told(console_, exam.trouble, Verdict::in_trouble);
    if (exam.verdict == Verdict::sound) return Verdict::sound;

    Outcome<OutputFile> replacement = OutputFile::replacing(path, input, backup_suffix_);
    if (!replacement) return told(console_, replacement.failure(), Verdict::in_trouble);
    OutputFile& output = *replacement;
    if (!chain_) chain_.emplace(plan_);
    RunResult result;
    if (const std::optional<std::span<const std::byte>> kept = look_.kept(); small && kept) {
        // A change to the file since the look shows when it is put in place.
        result = exam.result;
        const bool fits_in_a_block = !exam.compressed && kept->size() + block_headroom <= ring_block_size;
        if (const int error = write_through(chain_->start(output, exam.compressed, fits_in_a_block), *kept)) {
            result.end = RunEnd::write_error;
            result.error = error;
        }
    } else {
        if (::lseek(input.fd, 0, SEEK_SET) != 0) return trouble(std::strerror(errno));
        const bool fits_in_a_block = !exam.compressed && exam.result.bytes_read + block_headroom <= ring_block_size;
        BlockSink& sink = chain_->start(output, exam.compressed, fits_in_a_block);
        SourceChain source(input);
        RepairCounter counter;
        result = source.walk_into(sink, counter, rules_);
    }
    if (result.end == RunEnd::write_error) {
        output.discard();
        console_.message(output.name(), std::strerror(result.error));
        return Verdict::in_trouble;
    }
    if (!library_problems(result, input.name).empty() || result.colrow_count != exam.result.colrow_count ||
        result.unsigned_split_count != exam.result.unsigned_split_count) {
        output.discard();
        return trouble(messages::changed_while_read);
    }
    if (const Outcome<void> placed = output.put_in_place(); !placed)
        return told(console_, placed.failure(), Verdict::in_trouble);
    if (!backup_suffix_.empty()) backups_.push_back(identity);
    console_.print(input.name + ": " + repairs_line(result, true) + "\n");
    return Verdict::to_repair;
}

} // namespace

int repair_in_place(Console& console, std::span<const std::string_view> paths, std::string_view backup_suffix,
                    const RunSettings& settings) {
    Tally tally;
    InPlaceRun run(console, backup_suffix, settings);
    for (const std::string_view path : paths) tally.count(run.repair(path));
    if (paths.size() > 1) {
        console.print(counted(tally.files(), "file", "files") + ": " + decimal(tally.to_repair) + " repaired, " +
                      decimal(tally.sound) + " already sound, " + decimal(tally.in_trouble) + " in trouble\n");
    }
    return tally.in_trouble == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

} // namespace strmfix
