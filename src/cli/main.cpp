// strmfix: copies GDSII stream files record by record, rewriting each COLROW
// record written with 4-byte counts into its well-formed 8-byte form.
//
// This file is the command line: the options and operands, --help and
// --version, the signals that stop a run, and the exit status. The runs
// themselves are in runs.cpp.
#include "cli/console.hpp"
#include "cli/file_policy.hpp"
#include "cli/runs.hpp"

#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace strmfix;

// Printed, with no line end, for a wrong number of operands; scripts have
// long relied on it as it stands.
constexpr std::string_view usage_text = "strmfix inputfile outputfile";
constexpr std::string_view usage_line =
    "Usage: strmfix [-T N] IN OUT | strmfix --check FILE... | strmfix --in-place [--suffix=SUF] [-T N] FILE...\n";
constexpr std::string_view version_text = "strmfix " STRMFIX_VERSION "\n";
constexpr std::string_view help_text =
    "Usage: strmfix [-T N] IN OUT\n"
    "  or:  strmfix --check FILE...\n"
    "  or:  strmfix --in-place [--suffix=SUF] [-T N] FILE...\n"
    "Copy the GDSII stream file IN to OUT record by record, rewriting each COLROW\n"
    "record written with 4-byte counts into its well-formed 8-byte form, and print\n"
    "\"colrow N \" on standard output for each record repaired.\n"
    "\n"
    "  IN, OUT          a file, or - for standard input or standard output; with\n"
    "                   OUT - the notices go to standard error\n"
    "  .gz              input may be gzip-compressed (found by its first bytes);\n"
    "                   OUT is gzip-compressed when its name ends in .gz\n"
    "  -c, --check      read each FILE and print whether it is sound, how many\n"
    "                   records need repair, or what is wrong; write nothing\n"
    "  -i, --in-place   repair each FILE where it lies; a sound file is left alone\n"
    "      --suffix=SUF with --in-place, keep each original as FILE followed by SUF\n"
    "  -T, --threads=N  compress a .gz output on N threads (0, the default: one per\n"
    "                   CPU the process may use)\n"
    "  --help           show this help and exit\n"
    "  --version        show the version and exit\n"
    "  --               end of options: a file named -x is also reached as ./-x\n"
    "\n"
    "OUT is written under a temporary name beside it and renamed when the run ends,\n"
    "so a failed or stopped run leaves an existing OUT as it was.\n"
    "\n"
    "Exit status: 0 when OUT is complete and every repair exact; 1 otherwise (wrong\n"
    "arguments, an input that cannot be read or is cut short, counts that do not fit\n"
    "in 16 bits, data after a length word of 0 or 1, a failed write). --check: 0 all\n"
    "sound, 1 some need repair, 2 some in trouble. --in-place: 0 all ended sound.\n"
    "\n"
    "Full documentation: man strmfix\n";

enum class Mode : std::uint8_t { copy, check, in_place, help, version };

struct Arguments {
    Mode mode = Mode::copy;
    bool any_option = false;
    RunSettings settings;
    std::string suffix;
    bool suffix_given = false;
    std::vector<std::string_view> operands;
    std::string error; // a usage error, told with the usage line
};

bool parse_threads(std::string_view text, unsigned& threads) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), threads);
    return error == std::errc{} && end == text.data() + text.size() && threads <= 4096;
}

Arguments parse(int argc, char** argv) {
    Arguments args;
    bool options_ended = false;
    const auto set_mode = [&](Mode mode) {
        if (args.mode != Mode::copy && args.mode != mode) args.error = "--check and --in-place do not go together";
        args.mode = mode;
    };
    for (int i = 1; i < argc && args.error.empty(); ++i) {
        const std::string_view arg = argv[i];
        if (options_ended || arg == "-" || !arg.starts_with('-')) {
            args.operands.push_back(arg);
            continue;
        }
        args.any_option = true;
        if (arg == "--") {
            options_ended = true;
        } else if (arg == "--help" || arg == "--version") {
            Arguments shown;
            shown.mode = arg == "--help" ? Mode::help : Mode::version;
            return shown;
        } else if (arg == "-c" || arg == "--check") {
            set_mode(Mode::check);
        } else if (arg == "-i" || arg == "--in-place") {
            set_mode(Mode::in_place);
        } else if (arg.starts_with("--suffix=")) {
            args.suffix = arg.substr(9);
            args.suffix_given = true;
            if (args.suffix.empty() || args.suffix.find('/') != std::string::npos)
                args.error = "the suffix must be a non-empty name without '/'";
        } else if (arg == "-T" || arg == "--threads") {
            if (i + 1 == argc || !parse_threads(argv[i + 1], args.settings.threads))
                args.error = "option " + std::string(arg) + " needs a number of threads";
            ++i;
        } else if (arg.starts_with("--threads=") || (arg.starts_with("-T") && !arg.starts_with("--"))) {
            const std::string_view value = arg.substr(arg.starts_with("-T") ? 2 : 10);
            if (!parse_threads(value, args.settings.threads))
                args.error = "option " + quote_name(arg) + " needs a number of threads";
        } else {
            args.error = "unknown option " + quote_name(arg);
        }
    }
    if (args.error.empty() && args.suffix_given && args.mode != Mode::in_place)
        args.error = "--suffix goes with --in-place";
    if (args.error.empty() && args.mode != Mode::copy && args.operands.empty()) args.error = "no FILE given";
    return args;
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

int run(Console& console, const Arguments& args) {
    switch (args.mode) {
    case Mode::help:
        console.print(help_text);
        return EXIT_SUCCESS;
    case Mode::version:
        console.print(version_text);
        return EXIT_SUCCESS;
    case Mode::check:
        return check_files(console, args.operands);
    case Mode::in_place:
        return repair_in_place(console, args.operands, args.suffix, args.settings);
    case Mode::copy:
        break;
    }
    if (args.operands.size() != 2) {
        console.print(usage_text);
        return EXIT_FAILURE;
    }
    return copy_file(console, args.operands[0], args.operands[1], args.settings);
}

} // namespace

int main(int argc, char** argv) {
    // A reader of the notices that quits early must not end the copy.
    std::signal(SIGPIPE, SIG_IGN);
    Console console;
    catch_stop_signals();

    const Arguments args = parse(argc, argv);
    int status = EXIT_FAILURE;
    if (!args.error.empty()) {
        console.usage_error(args.error, usage_line);
        // As cmp has it, trouble is 2 for a check.
        if (args.mode == Mode::check) status = 2;
    } else {
        status = run(console, args);
    }

    if (const int error = console.finish()) {
        // A reader that quit early has had all it wanted; anything else is
        // news, told on standard error unless that is what failed.
        if (error != EPIPE && !console.notices_on_standard_error())
            console.message("standard output", std::strerror(error));
        if (status == EXIT_SUCCESS) status = EXIT_FAILURE;
    }
    return status;
}
