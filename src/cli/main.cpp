// strmfix: copies GDSII stream files record by record, rewriting each COLROW
// record written with 4-byte counts into its well-formed 8-byte form.
//
// This file is the command line: the options and operands, --help and
// --version, the signals that stop a run, and the exit status. The runs
// themselves are in runs.cpp.
#include "cli/command_line_messages.hpp"
#include "cli/console.hpp"
#include "cli/hash_run.hpp"
#include "cli/info_run.hpp"
#include "reports/exit_status.hpp"
#include "cli/runs.hpp"
#include "files/standard_streams.hpp"
#include "files/stop_signals.hpp"
#include "io/limits.hpp"
#include "io/out_of_memory.hpp"
#include "io/threads.hpp"

#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <getopt.h>
#include <malloc.h>
#include <unistd.h>

namespace {

using namespace strmfix;

// Printed, with no line end, for a wrong number of operands; scripts have
// long relied on it as it stands.
constexpr std::string_view usage_text = "strmfix inputfile outputfile";
constexpr std::string_view usage_line =
    "Usage: strmfix [-T N] IN OUT | strmfix --check FILE... | strmfix --in-place [--suffix=SUF] [-T N] FILE...\n";
constexpr std::string_view version_text = "strmfix " STRMFIX_VERSION "\n";
constexpr std::string_view help_text =
    "Usage: strmfix [--report=FORMAT] [-T N] [--strict] [--set-dates=WHEN] IN OUT\n"
    "  or:  strmfix --check [--report=FORMAT] FILE...\n"
    "  or:  strmfix --in-place [--suffix=SUF] [--report=FORMAT] [-T N] FILE...\n"
    "  or:  strmfix --info [--report=FORMAT] FILE...\n"
    "  or:  strmfix --hash FILE...\n"
    "Copy the GDSII stream file IN to OUT record by record, rewriting each COLROW\n"
    "record written with 4-byte counts into its well-formed 8-byte form, and print\n"
    "\"colrow N \" on standard output for each record repaired.\n"
    "\n"
    "  IN, OUT          a file, or - for standard input or standard output; with\n"
    "                   OUT - the notices go to standard error\n"
    "  .gz              input may be gzip-compressed (found by its first bytes);\n"
    "                   OUT is gzip-compressed when its name ends in .gz\n"
    "  -c, --check      read each FILE and print whether it is sound, how many\n"
    "                   records need repair, or what is wrong (its other problems\n"
    "                   on standard error); write nothing\n"
    "  -i, --in-place   repair each FILE where it lies; a sound file is left alone\n"
    "      --info       tell what each FILE holds: library, units, dates, structures\n"
    "                   and top structures, layers, elements by kind, array\n"
    "                   instances, largest record, and --check's verdict (text or\n"
    "                   --report=json); write nothing\n"
    "      --hash       print the SHA-256 of each FILE as sha256sum does, of the\n"
    "                   stream strmfix would write with every BGNLIB and BGNSTR\n"
    "                   date set to zero and no padding after ENDLIB: the same for\n"
    "                   a file, its re-dated, padded, defective and .gz forms\n"
    "      --suffix=SUF with --in-place, keep each original as FILE followed by SUF\n"
    "  -T, --threads=N  compress a .gz output, or walk each raw FILE of --check, on\n"
    "                   N threads, at most 4096 (0, the default: one per CPU the\n"
    "                   process may use)\n"
    "      --report=FORMAT  what standard output carries: text (the default),\n"
    "                   json (JSON Lines, one object per file, then a summary)\n"
    "                   or junit (one JUnit XML document); not with OUT -\n"
    "      --max-split=N\n"
    "                   split one array into at most N arrays (default 1024); one\n"
    "                   that needs more keeps the low 16 bits of its counts\n"
    "      --split-unsigned\n"
    "                   also split arrays whose well-formed COLROW holds a count of\n"
    "                   32768 to 65535, which readers disagree on (see below)\n"
    "      --strict     a warning of the stream's rules counts: --check calls the\n"
    "                   file one to repair, a copy or --in-place ends with status 1\n"
    "      --set-dates=WHEN\n"
    "                   set both dates of BGNLIB and every BGNSTR to WHEN, @SECONDS\n"
    "                   since 1970 UTC or YYYY-MM-DDTHH:MM:SS UTC; for reproducible\n"
    "                   builds: --set-dates=@$SOURCE_DATE_EPOCH\n"
    "      --trim-after-endlib\n"
    "                   end the copy at ENDLIB, leaving out zero padding after it\n"
    "  --help           show this help and exit\n"
    "  --version        show the version and exit\n"
    "  --               end of options: a file named -x is also reached as ./-x\n"
    "Short options may be bundled (-cT2), long ones shortened (--chec).\n"
    "\n"
    "A COLROW holds at most 32767 columns and rows (signed 2-byte counts). An array\n"
    "whose 4-byte counts are larger is written as arrays of at most 32767 x 32767\n"
    "that place the same instances, when its steps divide its span exactly: 70000 x\n"
    "3 becomes 32767 x 3, 32767 x 3 and 4466 x 3, told in one line on standard\n"
    "error. Otherwise each count keeps its low 16 bits, with a warning. One array\n"
    "becomes at most 1024 arrays (--max-split=N); one that needs more is not split.\n"
    "\n"
    "Some writers put counts of 32768 to 65535 unsigned in a well-formed COLROW:\n"
    "KLayout reads 40000 as 40000, gdspy and GDSIIConvert as -25536 (no instance).\n"
    "--split-unsigned splits such arrays alike: 40000 x 2 becomes 32767 x 2 and\n"
    "7233 x 2, told on standard error with no notice.\n"
    "\n"
    "Every run also tells what readers trip on, as warnings: records over 32767\n"
    "bytes (long-record), dates that are no calendar time (bad-date), structures\n"
    "defined twice (duplicate-structure) or never (undefined-structure), NULs\n"
    "inside names (name-padding), names with bytes outside 0x21-0x7E\n"
    "(name-characters); and zero bytes after ENDLIB (padding-after-endlib) as info.\n"
    "They leave the verdict and the status as they are, but for --strict.\n"
    "\n"
    "A sound library begins with a HEADER record and ends with ENDLIB (zero padding\n"
    "after it allowed). --check and --in-place take any other stream as in trouble;\n"
    "a copy writes it all the same, with a warning that leaves the status as it is.\n"
    "\n"
    "OUT is written under a temporary name beside it and renamed when the run ends,\n"
    "so a failed or stopped run leaves an existing OUT as it was.\n"
    "\n"
    "Exit status: 0 when OUT is complete and every repair exact; 1 otherwise (wrong\n"
    "arguments, an input that cannot be read or is cut short, counts that do not fit\n"
    "in 16 bits, data after a length word of 0 or 1, a failed write). --check: 0 all\n"
    "sound, 1 some need repair, 2 some in trouble, wrong options or its own output\n"
    "failed. --in-place: 0 all ended sound. --info: as --check. --hash: as a copy.\n"
    "\n"
    "Full documentation: man strmfix\n";
// The help text names the COLROW limit and works examples out with it.
static_assert(limits::max_colrow_count == 32767 && limits::longest_signed_record == 32767,
              "the help text's limits and its worked examples are for counts and lengths of at most 32767");

// The most threads -T takes: far more than any machine this runs on has.
constexpr unsigned max_threads = 4096;

struct Arguments {
    RunKind run = RunKind::copy;
    // --help or --version: the text shown in place of a run; empty: none.
    std::string_view shown;
    // --check was asked for, wherever it stands: its usage errors are then
    // told with its status, 2, whatever the order of the options.
    bool check_asked = false;
    // --info was asked for, wherever it stands: its statuses are --check's.
    bool info_asked = false;
    RunSettings settings;
    bool suffix_given = false;
    std::vector<std::string_view> operands;
    std::string error; // the first usage error, told with the usage line
};

bool parse_report(std::string_view text, ReportFormat& format) {
    if (text == "text") format = ReportFormat::text;
    else if (text == "json") format = ReportFormat::json;
    else if (text == "junit") format = ReportFormat::junit;
    else return false;
    return true;
}

// --max-split=N: N from 1 up.
bool parse_max_split(std::string_view text, std::uint64_t& arrays) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), arrays);
    return error == std::errc{} && end == text.data() + text.size() && arrays >= 1;
}

bool parse_threads(std::string_view text, unsigned& threads) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), threads);
    return error == std::errc{} && end == text.data() + text.size() && threads <= max_threads;
}

// --set-dates=WHEN: @SECONDS since 1970-01-01 UTC, or YYYY-MM-DDTHH:MM:SS
// in UTC, a calendar time whose year fits in a signed word (0 to 32767).
bool parse_date(std::string_view text, std::optional<StreamDate>& date) {
    if (text.starts_with('@')) {
        std::int64_t seconds = 0;
        const char* first = text.data() + 1;
        const char* last = text.data() + text.size();
        if (first != last && *first == '+') return false;
        const auto [end, error] = std::from_chars(first, last, seconds);
        if (error != std::errc{} || end != last || first == last) return false;
        date = date_of_seconds(seconds);
        return date.has_value();
    }
    // Exactly YYYY-MM-DDTHH:MM:SS, digits where digits stand.
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
    if (text.size() != shape.size()) return false;
    for (std::size_t k = 0; k < shape.size(); ++k)
        if (shape[k] == 'd' ? text[k] < '0' || text[k] > '9' : text[k] != shape[k]) return false;
    const auto number = [&](std::size_t at, std::size_t digits) {
        std::uint16_t value = 0;
        for (std::size_t k = at; k < at + digits; ++k) value = static_cast<std::uint16_t>(value * 10 + (text[k] - '0'));
        return value;
    };
    const StreamDate given{number(0, 4), number(5, 2), number(8, 2), number(11, 2), number(14, 2), number(17, 2)};
    static constexpr std::uint16_t days_in[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (given[1] < 1 || given[1] > 12 || given[2] < 1 || given[2] > days_in[given[1] - 1] || given[3] > 23 ||
        given[4] > 59 || given[5] > 59)
        return false;
    const bool leap = (given[0] % 4 == 0 && given[0] % 100 != 0) || given[0] % 400 == 0;
    if (given[1] == 2 && given[2] == 29 && !leap) return false;
    date = given;
    return true;
}

// Values of the long options that have no short form.
enum LongOnly : int {
    suffix_option = 256,
    help_option,
    version_option,
    report_option,
    max_split_option,
    split_unsigned_option,
    strict_option,
    set_dates_option,
    trim_option,
    info_option,
    hash_option,
};

constexpr option long_options[] = {
    {"check", no_argument, nullptr, 'c'},
    {"in-place", no_argument, nullptr, 'i'},
    {"suffix", required_argument, nullptr, suffix_option},
    {"threads", required_argument, nullptr, 'T'},
    {"max-split", required_argument, nullptr, max_split_option},
    {"split-unsigned", no_argument, nullptr, split_unsigned_option},
    {"strict", no_argument, nullptr, strict_option},
    {"set-dates", required_argument, nullptr, set_dates_option},
    {"trim-after-endlib", no_argument, nullptr, trim_option},
    {"info", no_argument, nullptr, info_option},
    {"hash", no_argument, nullptr, hash_option},
    {"help", no_argument, nullptr, help_option},
    {"version", no_argument, nullptr, version_option},
    {"report", required_argument, nullptr, report_option},
    {nullptr, 0, nullptr, 0},
};

// An option as the user wrote it, for a message: "-T" in any bundle, or
// "--threads" for any prefix of it. `element` is the word of the command
// line that holds it.
std::string option_name(int value, std::string_view element) {
    if (!element.starts_with("--")) return quote_name(std::string("-") + static_cast<char>(value));
    for (const option& known : long_options)
        if (known.name != nullptr && known.val == value) return std::string("--") + known.name;
    return quote_name(element.substr(0, element.find('=')));
}

// The long options that `element` ("--h", "--in=x") is a prefix of, as
// "--hash or --help"; empty when fewer than two are.
std::string options_prefixed_by(std::string_view element) {
    const std::string_view typed = element.substr(2, element.find('=') - 2);
    std::vector<std::string> names;
    for (const option& known : long_options)
        if (known.name != nullptr && std::string_view(known.name).starts_with(typed))
            names.push_back(std::string("--") + known.name);
    if (names.size() < 2) return {};
    std::string list = names.front();
    for (std::size_t k = 1; k < names.size(); ++k) list += (k + 1 == names.size() ? " or " : ", ") + names[k];
    return list;
}

// A usage error about one option: "option -T needs a number of threads".
std::string about_option(const std::string& name, const char* what) { return "option " + name + " " + what; }

// Options by getopt_long, as GNU tools take them: bundled short options
// (-cT2), unambiguous prefixes of long ones (--chec), -T N, -TN,
// --threads=N, --threads N, options among the operands, and -- to end them.
// Its own messages are off: the first error is kept and told by the
// console, and parsing goes on so that where --check stands does not change
// the status.
Arguments parse(int argc, char** argv) {
    Arguments args;
    const auto fail = [&](std::string what) {
        if (args.error.empty()) args.error = std::move(what);
    };
    const auto set_run = [&](RunKind run) {
        if (args.run != RunKind::copy && args.run != run)
            fail(run == RunKind::info || run == RunKind::hash || args.run == RunKind::info ||
                         args.run == RunKind::hash
                     ? messages::one_run_mode
                     : messages::check_and_in_place);
        args.run = run;
    };
    ::opterr = 0;
    // 0, not 1: getopt_long starts afresh, with the ordering of this
    // optstring rather than asks_for_check's.
    ::optind = 0;
    for (;;) {
        const int value = ::getopt_long(argc, argv, ":ciT:", long_options, nullptr);
        if (value == -1) break;
        // The word getopt_long has just stepped past: a long option, or a
        // short one at the end of its bundle, or an option's value given
        // as the next word.
        const std::string_view last_word = argv[::optind - 1];
        switch (value) {
        case 'c':
            args.check_asked = true;
            set_run(RunKind::check);
            break;
        case 'i':
            set_run(RunKind::in_place);
            break;
        case 'T':
            if (!parse_threads(::optarg, args.settings.threads)) {
                const std::string_view word = ::optarg == argv[::optind - 1] ? argv[::optind - 2] : last_word;
                fail(about_option(option_name('T', word), messages::threads_from_0_to) + " " + decimal(max_threads) +
                     ", not " + quote_name(::optarg));
            }
            break;
        case suffix_option:
            args.settings.backup_suffix = ::optarg;
            args.suffix_given = true;
            if (args.settings.backup_suffix.empty() || args.settings.backup_suffix.find('/') != std::string::npos)
                fail(messages::bad_suffix);
            break;
        case report_option:
            if (!parse_report(::optarg, args.settings.report))
                fail(about_option(option_name(report_option, last_word), messages::report_formats) + ", not " +
                     quote_name(::optarg));
            break;
        case max_split_option:
            if (!parse_max_split(::optarg, args.settings.split.max_arrays)) {
                const std::string_view word = ::optarg == argv[::optind - 1] ? argv[::optind - 2] : last_word;
                fail(about_option(option_name(max_split_option, word), messages::needs_max_split) + " " +
                     quote_name(::optarg));
            }
            break;
        case split_unsigned_option:
            args.settings.split.split_unsigned = true;
            break;
        case strict_option:
            args.settings.strict = true;
            break;
        case info_option:
            args.info_asked = true;
            set_run(RunKind::info);
            break;
        case hash_option:
            set_run(RunKind::hash);
            break;
        case trim_option:
            args.settings.split.trim_after_endlib = true;
            break;
        case set_dates_option:
            if (!parse_date(::optarg, args.settings.split.set_dates)) {
                const std::string_view word = ::optarg == argv[::optind - 1] ? argv[::optind - 2] : last_word;
                fail(about_option(option_name(set_dates_option, word), messages::needs_date) + " " +
                     quote_name(::optarg));
            }
            break;
        case help_option:
        case version_option:
            if (args.error.empty()) {
                Arguments shown;
                shown.shown = value == help_option ? help_text : version_text;
                return shown;
            }
            break;
        case ':': // an option's value is missing: the option ended the command line
            if (::optopt == 'T') fail(about_option(option_name('T', last_word), messages::needs_threads));
            else if (::optopt == report_option)
                fail(about_option(option_name(report_option, last_word), messages::report_formats));
            else if (::optopt == max_split_option)
                fail(about_option(option_name(max_split_option, last_word), messages::needs_max_split) + " ''");
            else if (::optopt == set_dates_option)
                fail(about_option(option_name(set_dates_option, last_word), messages::needs_date) + " ''");
            else fail(messages::bad_suffix);
            break;
        default: // '?': optopt is 0 for an unknown long option, a known one's value for a long option given
                 // a value it does not take, and the character itself for an unknown short option
            if (::optopt == 0) {
                // getopt_long refuses a prefix of several long options as it
                // refuses a name it does not know: tell which it could be.
                if (const std::string could_be = last_word.starts_with("--") ? options_prefixed_by(last_word) : "";
                    !could_be.empty())
                    fail(about_option(option_name(0, last_word), messages::ambiguous_option) + " " + could_be);
                else
                    fail(std::string(messages::unknown_option) + " " + option_name(0, last_word));
            } else if (::optopt == 'c' || ::optopt == 'i' || ::optopt >= suffix_option) {
                if (::optopt == 'c') args.check_asked = true;
                fail(about_option(option_name(::optopt, last_word), messages::takes_no_value));
            } else {
                fail(std::string(messages::unknown_option) + " " + option_name(::optopt, ""));
            }
            break;
        }
    }
    for (int i = ::optind; i < argc; ++i) args.operands.emplace_back(argv[i]);
    if (args.suffix_given && args.run != RunKind::in_place) fail(messages::suffix_alone);
    if (args.run != RunKind::copy && args.operands.empty()) fail(messages::no_file);
    if (args.run == RunKind::info && args.settings.report == ReportFormat::junit) fail(messages::info_report);
    // The hash lines are the whole of --hash's standard output.
    if (args.run == RunKind::hash && args.settings.report != ReportFormat::text) fail(messages::hash_report);
    // The layout and the report cannot share standard output.
    if (args.run == RunKind::copy && args.settings.report != ReportFormat::text && args.operands.size() == 2 &&
        args.operands[1] == "-")
        fail(messages::report_takes_standard_output);
    return args;
}

int run(Console& console, const Arguments& args, const ThreadPlan& plan) {
    if (!args.shown.empty()) {
        console.print(args.shown);
        return exit_status::success;
    }
    switch (args.run) {
    case RunKind::check:
        return check_files(console, args.operands, args.settings, plan);
    case RunKind::in_place:
        return repair_in_place(console, args.operands, args.settings, plan);
    case RunKind::info:
        return info_files(console, args.operands, args.settings, plan);
    case RunKind::hash:
        return hash_files(console, args.operands, args.settings, plan);
    case RunKind::copy:
        break;
    }
    if (args.operands.size() != 2) {
        console.print(usage_text);
        return exit_status::failure;
    }
    return copy_file(console, args.operands[0], args.operands[1], args.settings, plan);
}

// What an exception that ended the run is told as.
std::string_view failure_of_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return std::strerror(ENOMEM);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return messages::unexpected_failure;
    }
}

// Whether the command line asks for --check, however it is spelled: a pass
// of getopt_long alone, which allocates nothing, so that a run that runs out
// of memory before or while its options are parsed still ends with a
// check's status. The leading '-' takes the operands in place, so that
// argv is left in its order for parse.
bool asks_for_check(int argc, char** argv) noexcept {
    ::opterr = 0;
    ::optind = 0;
    bool check = false;
    for (int value; (value = ::getopt_long(argc, argv, "-:ciT:", long_options, nullptr)) != -1;)
        if (value == 'c' || (value == '?' && ::optopt == 'c')) check = true;
    return check;
}

// Memory ran out before the console could be made: the one line, written
// as it stands.
int out_of_memory_at_start(bool checking) noexcept {
    static constexpr char line[] = "strmfix: Cannot allocate memory\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, sizeof line - 1);
    return exit_status::failed(checking);
}

} // namespace

int main(int argc, char** argv) {
    // Buffers over the room for a block's looks at AREF elements (568 KiB),
    // such as the 1.5 MiB of an AREF element held back across a block's
    // end, are mapped on their own and given back whole when freed. glibc
    // would otherwise raise this threshold at the first large buffer freed
    // and keep the pages of later ones in its heap, and the peak memory
    // would move by half a MiB with the order of allocations.
    mallopt(M_MMAP_THRESHOLD, 640 * 1024);
    // A reader of the notices that quits early must not end the copy.
    std::signal(SIGPIPE, SIG_IGN);
    // A write past the file size limit (`ulimit -f`) must fail with EFBIG,
    // so that the temporary is removed and the run says why, not end the
    // process with SIGXFSZ.
    std::signal(SIGXFSZ, SIG_IGN);
    const StandardStreams streams = StandardStreams::secure();
    // A check's statuses say nothing but its verdicts: its own output
    // failing, or memory running out, is trouble, told as such.
    bool checking = asks_for_check(argc, argv);
    // From here every allocation that fails ends the run with one message.
    if (!hold_memory_reserve()) return out_of_memory_at_start(checking);
    std::optional<Console> made;
    try {
        made.emplace(streams);
    } catch (const std::bad_alloc&) {
        return out_of_memory_at_start(checking);
    }
    Console& console = *made;
    catch_stop_signals();

    int status = exit_status::failure;
    try {
        Arguments args = parse(argc, argv);
        // --info tells its files' verdicts with --check's statuses.
        checking = args.check_asked || args.info_asked;
        if (!args.error.empty()) {
            console.usage_error(args.error, usage_line);
            // As cmp has it, trouble is 2 for a check.
            status = exit_status::failed(checking);
        } else {
            // The threads of every run, from -T and the CPUs usable, read once.
            const ThreadPlan plan = plan_threads(args.settings.threads, usable_threads());
            status = run(console, args, plan);
        }
    } catch (...) {
        // Memory exhausted, or any other exception: by now the stack is
        // unwound, so a temporary file is gone and an existing OUT is as
        // it was; one message, and the run failed (a check: in trouble).
        status = exit_status::failed(checking);
        console.failure(failure_of_current_exception());
    }

    if (const int error = console.finish()) {
        // A reader that quit early has had all it wanted, unless it is a
        // check's, whose lines are its result; anything else is news, told
        // on standard error unless that is what failed.
        if ((error != EPIPE || checking) && !console.notices_on_standard_error())
            console.message("standard output", std::strerror(error));
        status = exit_status::with_output_failed(checking, status);
    }
    return status;
}
