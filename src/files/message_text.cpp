/*
 * Builds message text from names and numbers. quote_name scans a name once to choose among three
 * forms: bare, double-quoted, or single-quoted runs joined with $'...' escapes. printable_utf8
 * lets valid, printable multibyte characters through unescaped, and escaped writes each other byte
 * as a C escape or three octal digits. decimal and located append a count or byte position to a
 * message.
 */
#include "files/message_text.hpp"

#include <charconv>
#include <cstring>

namespace strmfix {

namespace {

// Characters that a shell takes as they are, wherever they stand.
bool plain_in_shell(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also matches the terminating NUL of its own string, so c != '\0' keeps a NUL byte
    // from counting as plain.
    return std::strchr("%+,-./:@_]{}~#", c) != nullptr && c != '\0';
}

// Length of the valid, printable UTF-8 sequence at [p, end), or 0.
std::size_t printable_utf8(const unsigned char* p, const unsigned char* end) {
    std::size_t length = 0;
    std::uint32_t code = 0;
    // C0 and C1 could only start overlong two-byte forms, and F5 and above would pass U+10FFFF, so
    // neither is accepted as a lead byte.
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
    // A sequence cut short by the end of the name is invalid.
    if (static_cast<std::size_t>(end - p) < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (p[i] & 0x3Fu);
    }
    // Two-byte overlongs are already excluded by the C2 lower bound; E0 80 80, for example,
    // decodes to 0, which is below 0x800.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    // C1 controls (U+0080 to U+009F) can act on a terminal, so they are escaped like ASCII
    // controls.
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
    // The byte 0xFF gives the digits 3, 7 and 7, so it is written as \377.
    const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                          static_cast<char>('0' + (c & 7)), '\0'};
    return octal;
}

} // namespace

std::string decimal(std::uint64_t value) {
    char digits[24];
    // A 64-bit value has at most 20 digits, so to_chars cannot run out of room.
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
    // A shell takes a leading ~ as a home folder and a leading # as a comment, though both are
    // plain elsewhere in a name.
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
        // For example, it's is shown as "it's".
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
        // A byte that starts no valid sequence is escaped alone and the next byte is checked
        // again, so stray continuation bytes are escaped one at a time.
        if (length == 0 || *p < 0x20 || *p == 0x7F) {
            if (!escaping) quoted += "'$'";
            escaping = true;
            quoted += escaped(*p);
            ++p;
        } else if (*p == '\'') {
            // Closes the quote, adds an escaped quote and opens a new run.
            quoted += "'\\''";
            escaping = false;
            ++p;
        } else {
            // Ends the $'...' part and opens a plain run, so a\001b becomes 'a'$'\001''b'.
            if (escaping) quoted += "''";
            escaping = false;
            quoted.append(reinterpret_cast<const char*>(p), length);
            p += length;
        }
    }
    quoted += "'";
    return quoted;
}

} // namespace strmfix
