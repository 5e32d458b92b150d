#include "cli/console.hpp"

#include "cli/stop_signals.hpp"
#include "io/file_io.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace strmfix {

namespace {

// Characters that a shell takes as they are, wherever they stand.
bool plain_in_shell(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("%+,-./:@_]{}~#", c) != nullptr && c != '\0';
}

// Length of the valid, printable UTF-8 sequence at [p, end), or 0.
std::size_t printable_utf8(const unsigned char* p, const unsigned char* end) {
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (*p >= 0xC2 && *p <= 0xDF) {
        length = 2;
        code = *p & 0x1Fu;
    } else if (*p >= 0xE0 && *p <= 0xEF) {
        length = 3;
        code = *p & 0x0Fu;
    } else if (*p >= 0xF0 && *p <= 0xF4) {
        length = 4;
        code = *p & 0x07u;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (p[i] & 0x3Fu);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool c1_control = code >= 0x80 && code < 0xA0;
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (overlong || c1_control || surrogate || code > 0x10FFFF) return 0;
    return length;
}

// The escape of a control or invalid byte inside $'...'.
std::string escaped(unsigned char c) {
    switch (c) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\v': return "\\v";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: break;
    }
    const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                          static_cast<char>('0' + (c & 7)), '\0'};
    return octal;
}

} // namespace

std::string decimal(std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return {digits, end};
}

std::string located(std::string_view what, std::optional<MessageOffset> at) {
    std::string text(what);
    if (at) text.append(at->compressed ? " (at compressed byte " : " (at byte ").append(decimal(at->offset)).append(")");
    return text;
}

std::string quote_name(std::string_view name) {
    const auto* begin = reinterpret_cast<const unsigned char*>(name.data());
    const auto* end = begin + name.size();
    bool needs_quotes = name.empty() || name[0] == '~' || name[0] == '#';
    bool has_escape = false;
    bool has_single_quote = false;
    bool special_in_double_quotes = false;
    for (const unsigned char* p = begin; p < end;) {
        if (*p >= 0x80) {
            const std::size_t length = printable_utf8(p, end);
            if (length == 0) {
                has_escape = true;
                ++p;
            } else {
                p += length;
            }
            continue;
        }
        if (*p < 0x20 || *p == 0x7F) has_escape = true;
        else if (*p == '\'') has_single_quote = true;
        else if (!plain_in_shell(*p)) needs_quotes = true;
        if (*p == '"' || *p == '$' || *p == '`' || *p == '\\' || *p == '!') special_in_double_quotes = true;
        ++p;
    }
    if (!needs_quotes && !has_escape && !has_single_quote) return std::string(name);
    // A single quote and nothing a double-quoted shell word would expand.
    if (has_single_quote && !has_escape && !special_in_double_quotes) {
        std::string quoted(1, '"');
        quoted.append(name).push_back('"');
        return quoted;
    }

    // Plain runs inside '...', escapes inside $'...', consecutive escapes in
    // one $'...' as GNU ls writes them: 'bad'$'\377\376''utf.gds'.
    std::string quoted = "'";
    bool escaping = false; // inside $'...'
    for (const unsigned char* p = begin; p < end;) {
        const std::size_t length = *p >= 0x80 ? printable_utf8(p, end) : 1;
        if (length == 0 || *p < 0x20 || *p == 0x7F) {
            if (!escaping) quoted += "'$'";
            escaping = true;
            quoted += escaped(*p);
            ++p;
        } else if (*p == '\'') {
            quoted += "'\\''";
            escaping = false;
            ++p;
        } else {
            if (escaping) quoted += "''";
            escaping = false;
            quoted.append(reinterpret_cast<const char*>(p), length);
            p += length;
        }
    }
    quoted += "'";
    return quoted;
}

Console::Console(const StandardStreams& streams)
    : streams_(streams), standard_output_(STDOUT_FILENO), standard_error_(STDERR_FILENO) {
    if (streams_.closed_at_start(STDOUT_FILENO)) standard_output_.mark_closed();
    if (streams_.closed_at_start(STDERR_FILENO)) standard_error_.mark_closed();
    at_stop::flush_text(&standard_output_);
}

Console::~Console() {
    at_stop::flush_text(nullptr);
    at_stop::erase_progress_on(-1);
}

void Console::notices_to_standard_error() {
    notices_ = &standard_error_;
    at_stop::flush_text(notices_);
}

void Console::erase_progress() {
    if (!progress_ || !progress_->drawn()) return;
    at_stop::erase_progress_on(-1);
    progress_->erase();
}

void Console::flush_notices() {
    if (notices_share_line_) erase_progress();
    notices_->flush();
}

void Console::notice(std::string_view line) {
    if (!notices_->fits(line.size())) flush_notices();
    notices_->write(line);
}

void Console::message(std::string_view file, std::string_view what, std::optional<MessageOffset> at) {
    erase_progress();
    // Notices on standard error come before the message, in the order they arose.
    if (notices_ == &standard_error_) standard_error_.flush();
    std::string line = "strmfix: ";
    line.append(file).append(": ").append(located(what, at)).append("\n");
    standard_error_.write(line);
    standard_error_.flush();
}

void Console::failure(std::string_view what) noexcept {
    erase_progress();
    if (notices_ == &standard_error_) standard_error_.flush();
    char line[512] = "strmfix: ";
    constexpr std::size_t prefix = sizeof "strmfix: " - 1;
    const std::size_t length = std::min(what.size(), sizeof line - prefix - 1);
    std::memcpy(line + prefix, what.data(), length);
    line[prefix + length] = '\n';
    standard_error_.write({line, prefix + length + 1});
    standard_error_.flush();
}

void Console::usage_error(std::string_view what, std::string_view usage) {
    std::string text = "strmfix: ";
    text.append(what).append("\n").append(usage);
    standard_error_.write(text);
    standard_error_.flush();
}

ProgressLine* Console::start_progress(std::uint64_t total) {
    if (streams_.closed_at_start(STDERR_FILENO) || ::isatty(STDERR_FILENO) != 1) return nullptr;
    if (notices_ == &standard_error_) {
        notices_share_line_ = true;
    } else if (::isatty(STDOUT_FILENO) == 1) {
        struct stat out = {}, err = {};
        notices_share_line_ = ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
                              out.st_rdev == err.st_rdev;
    }
    return &progress_.emplace(STDERR_FILENO, total);
}

void Console::tick() {
    if (!progress_) return;
    const auto now = ProgressClock::now();
    if (!progress_->due(now)) return;
    if (notices_share_line_) flush_notices();
    // Known to the handler before the line shows: erasing a line that a
    // signal cut short of being drawn is harmless, a drawn one left is not.
    at_stop::erase_progress_on(STDERR_FILENO);
    progress_->draw(now);
}

int Console::finish() {
    erase_progress();
    at_stop::flush_text(nullptr);
    const int notices_error = notices_->flush();
    standard_output_.flush();
    standard_error_.flush();
    return notices_error;
}

} // namespace strmfix
