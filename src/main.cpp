// strmfix IN OUT: copies a GDSII stream file record by record, rewriting each
// COLROW record written with 4-byte counts into its well-formed 8-byte form.
//
// This file is the command line: the arguments, the run's pieces put
// together (files, raw or gzip I/O, the writer thread, the progress line),
// what a run's end is told as, the signals that stop a run, and the exit
// status.
#include "console.hpp"
#include "file_io.hpp"
#include "file_policy.hpp"
#include "gzip_io.hpp"
#include "record_copier.hpp"
#include "threaded_sink.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

using namespace strmfix;

constexpr std::string_view usage_text = "strmfix inputfile outputfile";
constexpr std::string_view version_text = "strmfix " STRMFIX_VERSION "\n";
constexpr std::string_view help_text =
    "Usage: strmfix IN OUT\n"
    "Copy the GDSII stream file IN to OUT record by record, rewriting each COLROW\n"
    "record written with 4-byte counts into its well-formed 8-byte form, and print\n"
    "\"colrow N \" on standard output for each record repaired.\n"
    "\n"
    "  IN, OUT    a file, or - for standard input or standard output; with OUT -\n"
    "             the notices go to standard error\n"
    "  .gz        IN may be gzip-compressed (found by its first bytes); OUT is\n"
    "             gzip-compressed when its name ends in .gz\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "OUT is written under a temporary name beside it and renamed when the run ends,\n"
    "so a failed or stopped run leaves an existing OUT as it was.\n"
    "\n"
    "Exit status: 0 when OUT is complete and every repair exact; 1 otherwise (wrong\n"
    "arguments, an input that cannot be read or is cut short, counts that do not fit\n"
    "in 16 bits, data after a length word of 0 or 1, a failed write).\n"
    "\n"
    "Full documentation: man strmfix\n";

// Lossy repairs are told one by one up to this many, then as a total.
constexpr std::uint64_t lossy_warnings_shown = 5;

std::string decimal(std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return {digits, end};
}

// The notice for each repair, and a warning for one that lost counts.
class RepairReporter final : public RepairListener {
public:
    RepairReporter(Console& console, const std::string& input_name) : console_(console), input_name_(input_name) {}

    void repaired(const Repair& repair) override {
        char line[40] = "colrow ";
        char* end = std::to_chars(line + 7, line + sizeof line - 2, repair.index).ptr;
        *end++ = ' ';
        *end++ = '\n';
        console_.notice({line, static_cast<std::size_t>(end - line)});
        if (!repair.lossy() || ++lossy_ > lossy_warnings_shown) return;
        // Either 4-byte counts that do not fit, or a sound COLROW with no
        // XY record after it: the bytes alone cannot tell which.
        console_.message(input_name_,
                         "COLROW counts " + decimal(repair.columns) + " x " + decimal(repair.rows) +
                             " do not fit in 16 bits and no XY record follows its first 8 bytes; taken as 12 bytes, kept " +
                             decimal(repair.columns & 0xFFFF) + " x " + decimal(repair.rows & 0xFFFF),
                         MessageOffset{repair.offset});
    }

private:
    Console& console_;
    const std::string& input_name_;
    std::uint64_t lossy_ = 0;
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

// SIGINT, SIGTERM, SIGHUP: the temporary goes, what the user saw is tidied,
// and the process ends by the same signal so that the shell and make see it.
extern "C" void stop_at_signal(int sig) {
    Console::flush_at_signal();
    remove_temporary_at_signal();
    ::signal(sig, SIG_DFL);
    ::raise(sig); // delivered as the handler returns
}

void catch_stop_signals() {
    for (const int sig : stop_signals) {
        struct sigaction action = {};
        // A signal ignored by whoever started the tool (nohup, a background job) stays ignored.
        if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        action = {};
        action.sa_handler = stop_at_signal;
        sigemptyset(&action.sa_mask);
        for (const int other : stop_signals) sigaddset(&action.sa_mask, other);
        ::sigaction(sig, &action, nullptr);
    }
}

std::string read_failure(const RunResult& result, std::optional<MessageOffset>& at) {
    if (result.fault.what != nullptr) {
        at = MessageOffset{result.fault.offset, result.fault.compressed};
        return result.fault.what;
    }
    at = MessageOffset{result.bytes_read};
    return std::strerror(result.error);
}

// Copies IN to OUT; returns the exit status.
int run(Console& console, std::string_view input_path, std::string_view output_path) {
    InputFile input;
    if (const FileFailure failed = open_input(input_path, console, input)) {
        console.message(input.name, failed.what);
        return EXIT_FAILURE;
    }
    catch_stop_signals();
    OutputFile output;
    if (const FileFailure failed = open_output(output_path, input, console, output)) {
        console.message(output.name(), failed.what);
        return EXIT_FAILURE;
    }
    // Data and notices never share a stream.
    if (output.is_standard_output()) console.notices_to_standard_error();

    FdWriter file_writer(output.fd());
    std::optional<GzipWriter> gzip_writer;
    ByteWriter* writer = &file_writer;
    if (output_path != standard_stream_name && ends_with_gz(output_path))
        writer = &gzip_writer.emplace(file_writer);
    std::optional<ThreadedSink> sink;
    {
        const StopSignalsHeld held;
        sink.emplace(*writer);
    }

    FdSource file_source(input.fd);
    ByteSource* source = &file_source;
    std::optional<ProgressSource> counted;
    ProgressLine* progress = console.start_progress(size_to_read(input));
    if (progress != nullptr) source = &counted.emplace(file_source, *progress, console);
    GzipSource decoder(*source);
    const IoResult first = decoder.start();
    if (progress != nullptr) progress->set_compressed(decoder.compressed());

    RepairReporter reporter(console, input.name);
    RunResult result;
    if (first.error != 0) {
        result.end = RunEnd::read_error;
        result.error = first.error;
        result.fault = first.fault;
    } else {
        result = run_copy(decoder, *sink, reporter);
    }

    int status = EXIT_SUCCESS;
    std::optional<MessageOffset> at;
    if (result.end == RunEnd::write_error) {
        output.discard();
        // A reader of the output stream that quit early has had all it wanted.
        if (!(output.is_standard_output() && result.error == EPIPE))
            console.message(output.name(), std::strerror(result.error));
        return EXIT_FAILURE;
    }
    if (result.end == RunEnd::read_error && result.bytes_read == 0) {
        // Nothing of the stream came through: an existing OUT is worth more.
        output.discard();
        console.message(input.name, read_failure(result, at), at);
        return EXIT_FAILURE;
    }
    // What was read is kept even when the input failed part-way.
    if (const int error = output.put_in_place()) {
        if (!(output.is_standard_output() && error == EPIPE)) console.message(output.name(), std::strerror(error));
        status = EXIT_FAILURE;
    }
    switch (result.end) {
    case RunEnd::clean:
    case RunEnd::write_error:
        break;
    case RunEnd::inside_record:
        console.message(input.name, "input ends at byte " + decimal(result.bytes_read) + " inside the record at byte " +
                                        decimal(result.record_offset));
        break;
    case RunEnd::read_error:
        console.message(input.name, read_failure(result, at), at);
        break;
    }
    if (result.unchecked_rest) {
        console.message(input.name,
                        "length word " + decimal(result.unchecked_length) +
                            ": the data from there on is not zero padding and was copied unchecked",
                        MessageOffset{result.unchecked_offset});
    }
    if (result.lossy_count > lossy_warnings_shown) {
        console.message(input.name, decimal(result.lossy_count) +
                                        " COLROW records in all had counts over 16 bits; only the first " +
                                        decimal(lossy_warnings_shown) + " are shown");
    }
    if (result.end != RunEnd::clean || result.unchecked_rest || result.lossy_count > 0) status = EXIT_FAILURE;
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // A reader of the notices that quits early must not end the copy.
    std::signal(SIGPIPE, SIG_IGN);
    Console console;

    const std::string_view first = argc > 1 ? argv[1] : "";
    int status = EXIT_FAILURE;
    if (argc == 2 && first == "--help") {
        console.print(help_text);
        status = EXIT_SUCCESS;
    } else if (argc == 2 && first == "--version") {
        console.print(version_text);
        status = EXIT_SUCCESS;
    } else if (argc != 3) {
        console.print(usage_text);
    } else {
        status = run(console, argv[1], argv[2]);
    }

    if (const int error = console.finish()) {
        // A reader that quit early has had all it wanted; anything else is
        // news, told on standard error unless that is what failed.
        if (error != EPIPE && !console.notices_on_standard_error())
            console.message("standard output", std::strerror(error));
        status = EXIT_FAILURE;
    }
    return status;
}
