#include "cli/runs.hpp"

#include "cli/file_policy.hpp"
#include "io/gather_writer.hpp"
#include "io/gzip_source.hpp"
#include "io/gzip_writer.hpp"
#include "io/messages.hpp"
#include "walk/record_copier.hpp"
#include "io/threaded_sink.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace strmfix {

namespace {

// Lossy repairs are told one by one up to this many, then as a total.
constexpr std::uint64_t lossy_warnings_shown = 5;

std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
    return decimal(count) + " " + std::string(count == 1 ? one : many);
}

std::string lossy_warning(const Repair& repair) {
    // Either 4-byte counts that do not fit, or a sound COLROW with no XY
    // record after it: the bytes alone cannot tell which.
    return std::string(messages::colrow_counts) + " " + decimal(repair.columns) + " x " + decimal(repair.rows) +
           " " + messages::counts_do_not_fit + " " +
           decimal(repair.columns & 0xFFFF) + " x " + decimal(repair.rows & 0xFFFF);
}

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
std::string split_summary(const RunResult& result, const char* split_into) {
    if (result.split_count == 0) return "";
    return "; " + counted(result.split_count, "array", "arrays") + " " + split_into + " " +
           decimal(result.split_arrays);
}

// What a listener keeps of the repairs when no notice is due.
class RepairCounter final : public RepairListener {
public:
    void repaired(const Repair& repair) override {
        if (repair.lossy() && !first_lossy) first_lossy = repair;
    }
    std::optional<Repair> first_lossy;
};

// The notice for each repair, and a line for one that lost counts, split an
// array or kept counts that signed readers misread, told once the output
// that holds them is in place: a run that puts nothing in place tells none,
// so that the notices count what OUT holds. They are numbered from 0, so
// their count and the first repairs of each kind are all that is kept
// meanwhile.
class RepairReporter final : public RepairListener {
public:
    explicit RepairReporter(ProgressLine* progress) noexcept : progress_(progress) {}

    void repaired(const Repair& repair) override {
        ++count_;
        if (progress_ != nullptr) progress_->add_repair();
        std::uint64_t* seen = repair.lossy()              ? &lossy_
                              : repair.split()            ? &split_
                              : repair.read_as_negative() ? &read_as_negative_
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
            const std::string what = repair.lossy() ? lossy_warning(repair)
                                     : repair.split() ? split_note(repair)
                                                      : read_as_negative_warning(repair);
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
    std::uint64_t count_ = 0;
    // The repairs told one by one, in order: up to lossy_warnings_shown of
    // each kind (counts lost, an array split, counts kept that signed
    // readers misread).
    std::vector<Repair> told_;
    std::uint64_t lossy_ = 0;
    std::uint64_t split_ = 0;
    std::uint64_t read_as_negative_ = 0;
};

// Counts what `inner` reads for the progress line and lets it look at the
// clock once per read.
class ProgressSource final : public ByteSource {
public:
    ProgressSource(ByteSource& inner, ProgressLine& line, Console& console) noexcept
        : inner_(inner), line_(line), console_(console) {}

    IoResult read(std::span<std::byte> into) override {
        const IoResult got = inner_.read(into);
        line_.add_read(got.count);
        console_.tick();
        return got;
    }

private:
    ByteSource& inner_;
    ProgressLine& line_;
    Console& console_;
};

// Lends one block over and over and keeps nothing: a walk that only looks.
class DiscardingSink final : public BlockSink {
public:
    DiscardingSink() : storage_(std::make_unique_for_overwrite<std::byte[]>(block_headroom + default_block_size)) {}
    Block acquire() override { return {storage_.get() + block_headroom, default_block_size}; }
    int submit(std::span<const Piece>) override { return 0; }
    int finish() override { return 0; }

private:
    std::unique_ptr<std::byte[]> storage_;
};

// Hands the writes on to the file, letting the output get ready first: an
// existing file written in place is emptied only when the input has given a
// first byte to write.
class PreparingWriter final : public ByteWriter {
public:
    PreparingWriter(ByteWriter& inner, OutputFile& output) noexcept : inner_(inner), output_(output) {}
    int write(std::span<const std::byte> bytes) override {
        if (const int error = output_.prepare_to_write()) return error;
        return inner_.write(bytes);
    }
    int write_pieces(std::span<const Piece> pieces) override {
        if (const int error = output_.prepare_to_write()) return error;
        return inner_.write_pieces(pieces);
    }
    int close() override { return inner_.close(); }

private:
    ByteWriter& inner_;
    OutputFile& output_;
};

// The output side of a run, or of a run over many files: the ring of blocks
// and its writer thread, built once, and for each output the writer behind
// them: to the descriptor as it stands, or deflated for a .gz output.
class OutputChain {
public:
    explicit OutputChain(const ThreadPlan& plan) : plan_(plan) {
        // Threads get none of the stop signals: the handler runs on the
        // thread that owns the console.
        const StopSignalsHeld held;
        sink_.emplace(ring_block_size, default_ring_blocks,
                      plan.writer_thread ? Threading::writer_thread : Threading::one_thread);
    }

    // The next output, deflated when `compress`. The writer closes a
    // descriptor of its own, so that close errors reach the run, while the
    // file policy keeps the output's to put the file in place. A stream
    // known to fit in one block is written on the walk's thread: handing it
    // to the writer thread would cost more than the write.
    BlockSink& start(OutputFile& output, bool compress, bool fits_in_a_block = false) {
        gzip_writer_.reset();
        preparing_writer_.reset();
        file_writer_.emplace(::fcntl(output.fd(), F_DUPFD_CLOEXEC, 0));
        ByteWriter* writer = &preparing_writer_.emplace(*file_writer_, output);
        if (compress) {
            // Its compressing threads, too, get none of the stop signals.
            const StopSignalsHeld held;
            writer = &gzip_writer_.emplace(*writer, plan_.compressors, default_gzip_level, default_gzip_chunk,
                                           plan_.gzip_chunks);
        }
        sink_->restart(*writer, fits_in_a_block ? Threading::one_thread : Threading::writer_thread);
        return *sink_;
    }

private:
    ThreadPlan plan_;
    std::optional<GatherWriter> file_writer_;
    std::optional<PreparingWriter> preparing_writer_;
    std::optional<ParallelGzipWriter> gzip_writer_;
    std::optional<ThreadedSink> sink_;
};

bool ends_with_gz(std::string_view path) {
    return path.size() >= 3 && path[path.size() - 3] == '.' && std::tolower(path[path.size() - 2]) == 'g' &&
           std::tolower(path[path.size() - 1]) == 'z';
}

// The input size, when known, for the progress line; 0 otherwise.
std::uint64_t size_to_read(const InputFile& input) {
    if (!S_ISREG(input.status.st_mode)) return 0;
    const off_t position = ::lseek(input.fd, 0, SEEK_CUR);
    if (position < 0 || position > input.status.st_size) return 0;
    return static_cast<std::uint64_t>(input.status.st_size - position);
}

// Runs the walk over an input whose first bytes were looked at by start().
RunResult walk(GzipSource& decoder, const IoResult& first, BlockSink& sink, RepairListener& listener) {
    if (first.error == 0) return run_copy(decoder, sink, listener);
    RunResult result;
    result.end = RunEnd::read_error;
    result.error = first.error;
    result.fault = first.fault;
    return result;
}

// What is wrong with a run's input, as messages tell it.
struct Problem {
    std::string what;
    std::optional<MessageOffset> at;
};

std::vector<Problem> input_problems(const RunResult& result) {
    std::vector<Problem> problems;
    switch (result.end) {
    case RunEnd::clean:
    case RunEnd::write_error:
        break;
    case RunEnd::inside_record:
        problems.push_back({std::string(messages::input_ends_at) + " " + decimal(result.bytes_read) + " " +
                                messages::inside_record_at + " " +
                            decimal(result.record_offset), {}});
        break;
    case RunEnd::read_error:
        if (result.fault.what != nullptr)
            problems.push_back({result.fault.what, MessageOffset{result.fault.offset, result.fault.compressed}});
        else
            problems.push_back({std::strerror(result.error), MessageOffset{result.bytes_read}});
        break;
    }
    if (result.unchecked_rest) {
        problems.push_back({std::string(messages::length_word) + " " + decimal(result.unchecked_length) + ": " +
                                messages::copied_unchecked,
                            MessageOffset{result.unchecked_offset}});
    }
    return problems;
}

// A file's walk without output: what a check tells and what decides
// whether a file is repaired in place.
struct Examination {
    RunResult result;
    std::optional<Repair> first_lossy;
    bool compressed = false;
    std::vector<Problem> problems; // including a lossy repair, which cannot be made exact
};

Examination examine(const InputFile& input, DiscardingSink& sink) {
    Examination exam;
    FdSource file_source(input.fd);
    GzipSource decoder(file_source);
    RepairCounter counter;
    exam.result = walk(decoder, decoder.start(), sink, counter);
    exam.compressed = decoder.compressed();
    exam.first_lossy = counter.first_lossy;
    exam.problems = input_problems(exam.result);
    if (counter.first_lossy) {
        exam.problems.push_back({counted(exam.result.lossy_count, "COLROW record", "COLROW records") +
                                     " " + messages::lossy_cannot_keep + " " +
                                     lossy_warning(*counter.first_lossy),
                                 MessageOffset{counter.first_lossy->offset}});
    }
    return exam;
}

} // namespace

int copy_file(Console& console, std::string_view input_path, std::string_view output_path,
              const RunSettings& settings) {
    InputFile input;
    if (const FileFailure failed = open_input(input_path, console, input)) {
        console.message(input.name, failed.what);
        return EXIT_FAILURE;
    }
    OutputFile output;
    if (const FileFailure failed = open_output(output_path, input, console, output)) {
        console.message(output.name(), failed.what);
        return EXIT_FAILURE;
    }
    // Data and notices never share a stream.
    if (output.is_standard_output()) console.notices_to_standard_error();
    OutputChain chain(settings.plan);
    // Compressed by the name of the file written: a link's target, not the
    // link's own name.
    BlockSink& sink =
        chain.start(output, output_path != standard_stream_name && ends_with_gz(output.file_name()));

    FdSource file_source(input.fd);
    ByteSource* source = &file_source;
    std::optional<ProgressSource> counted_source;
    ProgressLine* progress = console.start_progress(size_to_read(input));
    if (progress != nullptr) source = &counted_source.emplace(file_source, *progress, console);
    GzipSource decoder(*source);
    const IoResult first = decoder.start();
    if (progress != nullptr) progress->set_compressed(decoder.compressed());

    RepairReporter reporter(progress);
    const RunResult result = walk(decoder, first, sink, reporter);

    if (result.end == RunEnd::write_error) {
        output.discard();
        // A reader of the output stream that quit early has had all it wanted.
        if (!(output.is_standard_output() && result.error == EPIPE))
            console.message(output.name(), std::strerror(result.error));
        return EXIT_FAILURE;
    }
    const std::vector<Problem> problems = input_problems(result);
    if (result.end == RunEnd::read_error &&
        (result.bytes_read == 0 || result.fault.kind == DataFaultKind::known_wrong)) {
        // Nothing of the stream came through, or what came is known wrong
        // (a gzip check failed): an existing OUT is worth more.
        output.discard();
    } else if (const FileFailure failed = output.put_in_place()) {
        // What was read is kept even when the input failed part-way.
        if (!(output.is_standard_output() && failed.what == std::strerror(EPIPE)))
            console.message(output.name(), failed.what);
        return EXIT_FAILURE;
    }
    reporter.tell(console, input.name);
    for (const Problem& problem : problems) console.message(input.name, problem.what, problem.at);
    if (result.lossy_count > lossy_warnings_shown) {
        console.message(input.name, decimal(result.lossy_count) +
                                        " " + messages::lossy_in_all + " " + decimal(lossy_warnings_shown) +
                                        " " + messages::are_shown);
    }
    return problems.empty() && result.lossy_count == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

int check_files(Console& console, std::span<const std::string_view> paths) {
    std::uint64_t sound = 0, to_repair = 0, in_trouble = 0;
    DiscardingSink discard;
    for (const std::string_view path : paths) {
        InputFile input;
        std::string line;
        if (const FileFailure failed = open_input(path, console, input)) {
            line = failed.what;
            ++in_trouble;
        } else {
            const Examination exam = examine(input, discard);
            if (!exam.problems.empty()) {
                line = located(exam.problems.front().what, exam.problems.front().at);
                ++in_trouble;
            } else if (exam.result.colrow_count > 0) {
                line = counted(exam.result.colrow_count, "COLROW record", "COLROW records") + " to repair" +
                       split_summary(exam.result, messages::will_be_split);
                ++to_repair;
            } else {
                line = "sound";
                ++sound;
            }
        }
        console.print(input.name + ": " + line + "\n");
    }
    if (paths.size() > 1) {
        console.print(counted(paths.size(), "file", "files") + " checked: " + decimal(sound) + " sound, " +
                      decimal(to_repair) + " to repair, " + decimal(in_trouble) + " in trouble\n");
    }
    if (in_trouble > 0) return 2;
    return to_repair > 0 ? 1 : 0;
}

int repair_in_place(Console& console, std::span<const std::string_view> paths, std::string_view backup_suffix,
                    const RunSettings& settings) {
    std::uint64_t repaired = 0, sound = 0, in_trouble = 0;
    // Built once for all the files: a ring, a writer thread and the block
    // the look at each file is walked in.
    DiscardingSink discard;
    std::optional<OutputChain> chain;
    // The originals kept under a backup name in this run: never taken as
    // files to repair when they are named later in the list.
    std::vector<std::pair<dev_t, ino_t>> backups;
    for (const std::string_view path : paths) {
        InputFile input;
        const auto trouble = [&](std::string_view what, std::optional<MessageOffset> at = {}) {
            console.message(input.name, what, at);
            ++in_trouble;
        };
        if (path == standard_stream_name) {
            input.name = "standard input";
            trouble(messages::not_in_place);
            continue;
        }
        if (const FileFailure failed = open_input(path, console, input, /*regular_only=*/true)) {
            trouble(failed.what);
            continue;
        }
        const std::pair identity{input.status.st_dev, input.status.st_ino};
        if (std::find(backups.begin(), backups.end(), identity) != backups.end()) {
            trouble(messages::backup_of_this_run);
            continue;
        }
        // A look first, so that a sound file is never rewritten (same inode,
        // same time) and a file in trouble is left as it is.
        const Examination exam = examine(input, discard);
        if (!exam.problems.empty()) {
            trouble(exam.problems.front().what, exam.problems.front().at);
            continue;
        }
        if (exam.result.colrow_count == 0) {
            ++sound;
            continue;
        }
        OutputFile output;
        const auto refused = [&](const FileFailure& failed) {
            if (failed.file.empty()) {
                trouble(failed.what);
            } else {
                console.message(failed.file, failed.what);
                ++in_trouble;
            }
        };
        if (const FileFailure failed = open_replacement(path, input, backup_suffix, output)) {
            refused(failed);
            continue;
        }
        if (::lseek(input.fd, 0, SEEK_SET) != 0) {
            trouble(std::strerror(errno));
            continue;
        }
        RunResult result;
        {
            if (!chain) chain.emplace(settings.plan);
            const bool fits_in_a_block =
                !exam.compressed && exam.result.bytes_read + block_headroom <= ring_block_size;
            BlockSink& sink = chain->start(output, exam.compressed, fits_in_a_block);
            FdSource file_source(input.fd);
            GzipSource decoder(file_source);
            RepairCounter counter;
            result = walk(decoder, decoder.start(), sink, counter);
        }
        if (result.end == RunEnd::write_error) {
            output.discard();
            console.message(output.name(), std::strerror(result.error));
            ++in_trouble;
            continue;
        }
        if (!input_problems(result).empty() || result.colrow_count != exam.result.colrow_count) {
            output.discard();
            trouble(messages::changed_while_read);
            continue;
        }
        if (const FileFailure failed = output.put_in_place()) {
            refused(failed);
            continue;
        }
        if (!backup_suffix.empty()) backups.push_back(identity);
        console.print(input.name + ": " + counted(result.colrow_count, "COLROW record", "COLROW records") +
                      " repaired" + split_summary(result, messages::was_split) + "\n");
        ++repaired;
    }
    if (paths.size() > 1) {
        console.print(counted(paths.size(), "file", "files") + ": " + decimal(repaired) + " repaired, " +
                      decimal(sound) + " already sound, " + decimal(in_trouble) + " in trouble\n");
    }
    return in_trouble == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

} // namespace strmfix
