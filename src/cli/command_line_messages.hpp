// The texts of what the command line says about its options and about the
// run as a whole, beside the command line that prints them. The texts about
// a stream's data are in io/messages.hpp and those about a file in
// files/file_messages.hpp, under the same rules: the code
// prints these constants and writes no message text of its own, and each
// text of `every_command_line_text` is described in man/strmfix.1.
#pragma once

namespace strmfix::messages {

inline constexpr const char* check_and_in_place = "--check and --in-place do not go together";
// "option -T needs a number of threads", "... from 0 to 4096, not X"
inline constexpr const char* needs_threads = "needs a number of threads";
inline constexpr const char* threads_from_0_to = "needs a number of threads from 0 to";
inline constexpr const char* unknown_option = "unknown option";
// "option --h is ambiguous: --hash or --help"
inline constexpr const char* ambiguous_option = "is ambiguous:";
inline constexpr const char* takes_no_value = "takes no value";
inline constexpr const char* bad_suffix = "the suffix must be a non-empty name without '/'";
inline constexpr const char* suffix_alone = "--suffix goes with --in-place";
inline constexpr const char* no_file = "no FILE given";
// "option --report needs a format: text, json or junit, not X"
inline constexpr const char* report_formats = "needs a format: text, json or junit";
inline constexpr const char* report_takes_standard_output =
    "--report=json and --report=junit write on standard output: OUT cannot be -";
// "option --max-split needs a number of arrays, 1 or more, not X"
inline constexpr const char* needs_max_split = "needs a number of arrays, 1 or more, not";
// "option --set-dates needs @SECONDS or YYYY-MM-DDTHH:MM:SS (UTC), not X"
inline constexpr const char* needs_date = "needs @SECONDS or YYYY-MM-DDTHH:MM:SS (UTC), not";
// --info or --hash with another of the kinds of run.
inline constexpr const char* one_run_mode = "--check, --in-place, --info and --hash do not go together";
inline constexpr const char* hash_report = "--hash prints as sha256sum does: --report goes with the other runs";
inline constexpr const char* info_report = "--info reports in text or json, not junit";
// An exception that ended the run and says nothing of itself.
inline constexpr const char* unexpected_failure = "unexpected failure";

inline constexpr const char* every_command_line_text[] = {
    check_and_in_place, needs_threads, threads_from_0_to, unknown_option, takes_no_value, bad_suffix,
    suffix_alone, no_file, report_formats, report_takes_standard_output, needs_max_split,
    unexpected_failure, needs_date, one_run_mode, hash_report,
    info_report, ambiguous_option,
};

} // namespace strmfix::messages
