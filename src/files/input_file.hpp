// The input of a run: IN opened for reading, or standard input for "-",
// and checked before a byte is read.
#pragma once

#include "files/outcome.hpp"

#include <string>
#include <string_view>

#include <sys/stat.h>

namespace strmfix {

class StandardStreams;

// The name that stands for standard input as IN and standard output as OUT.
inline constexpr std::string_view standard_stream_name = "-";

// An input open for reading.
struct InputFile {
    int fd = -1;
    std::string name; // as messages name it: quoted, or "standard input"
    struct stat status = {};
    // Opened by a name that is no symbolic link (O_NOFOLLOW, regular_only):
    // the name had `status` when it was opened.
    bool named_directly = false;

    InputFile() = default;
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&&) = delete;
    ~InputFile();
};

// Opens IN: a file, or standard input for "-". Refused: a directory, a
// terminal, and a standard input that was closed when the program started.
// With `regular_only` (a file to repair in place), anything but a regular
// file is refused from its status before a byte is read, and a FIFO is
// opened without waiting for a writer, and a name that is no symbolic link
// is opened as such (named_directly). A failure names the file.
Outcome<InputFile> open_input(std::string_view path, const StandardStreams& streams, bool regular_only = false);

} // namespace strmfix
