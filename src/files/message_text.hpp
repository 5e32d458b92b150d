// The pieces messages are made of: a file's name as messages show it, a
// count in digits, and where in a file a message points. The console prints
// the messages; the runs, the verdicts and the reports put them together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace strmfix {

// A file name as GNU tools show it in messages: as it is when it holds only
// characters that need no quoting, otherwise in shell quotes, with control
// characters and invalid UTF-8 written as $'\ooo' escapes so that a name
// can neither break the line nor reach the terminal as a command.
std::string quote_name(std::string_view name);

// Where a message points: a byte of the file as it stands, or of the data
// inside a compressed file.
struct MessageOffset {
    std::uint64_t offset;
    bool compressed = false;
};

// A count as decimal digits.
std::string decimal(std::uint64_t value);

// The text of a message after the file's name: "what", or "what (at byte N)"
// ("at compressed byte N" for an offset in a gzip file).
std::string located(std::string_view what, std::optional<MessageOffset> at);

} // namespace strmfix
