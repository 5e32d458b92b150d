// Where the report formats write, named apart from the console that does
// the writing, so that the reports never reach up into the command line.
#pragma once

#include "files/message_text.hpp"

#include <optional>
#include <string_view>

namespace strmfix {

// Where the report formats write: standard output for the report, the
// notices where they go, and messages on standard error. The console is
// the one implementation; the writers name only this.
class ReportOutput {
public:
    virtual void print(std::string_view text) = 0;
    virtual void notice(std::string_view line) = 0;
    virtual void message(std::string_view file, std::string_view what, std::optional<MessageOffset> at = {}) = 0;

protected:
    ~ReportOutput() = default;
};

} // namespace strmfix
