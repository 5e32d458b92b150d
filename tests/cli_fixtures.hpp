// What the suites that run the real binary share: a small library in its
// defective and repaired forms, the notices and messages the tool prints for
// it, a generated layout of some size, and helpers for FIFOs, folders and the
// progress line.
#pragma once

#include "gds_bytes.hpp"
#include "generated_layout.hpp"
#include "run_tool.hpp"
#include "walk_oracle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace strmfix::testing {

namespace fs = std::filesystem;

inline constexpr unsigned nobody = 65534;

// Two AREFs with 4-byte counts, and the same library as it should come out.
inline const Bytes defective = concat({header, boundary, aref(colrow12(3, 5)), aref(colrow12(2, 7)), endlib});
inline const Bytes repaired = concat({header, boundary, aref(colrow8(3, 5)), aref(colrow8(2, 7)), endlib});
// Streams that are no whole library: a library cut where a record ends (no
// ENDLIB), and data that frames as records, with a defective COLROW among
// them, but begins with no HEADER.
inline const Bytes without_endlib = without_last(defective, endlib.size());
inline const Bytes framing_junk = concat({{0x00, 0x06, 'J', 'U', 'N', 'K'}, colrow12(3, 5), {0x00, 0x04, 'E', 'N'}});
// What an existing OUT holds before a run that must not change it.
inline const Bytes precious = {'k', 'e', 'e', 'p'};

inline std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

inline bool starts_with(const Bytes& whole, const Bytes& part) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

inline std::string notices_for(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "colrow " + std::to_string(i) + " \n";
    return text;
}

// A library of `count` AREFs, with 4-byte counts or in the repaired form:
// enough of them make the notices overflow a pipe's buffer. The boundary in
// front holds a line feed byte, where a reader of one line stops.
inline Bytes many_arefs(std::size_t count, bool defective_form, std::uint32_t columns = 3) {
    const Bytes element = aref(defective_form ? colrow12(columns, 5) : colrow8(static_cast<std::uint16_t>(columns), 5));
    Bytes all = concat({header, boundary});
    for (std::size_t i = 0; i < count; ++i) all.insert(all.end(), element.begin(), element.end());
    all.insert(all.end(), endlib.begin(), endlib.end());
    return all;
}

// Runs a shell command line; the tests' paths hold no spaces or quotes.
inline ToolRun shell(const std::string& command, ToolOptions options = {}) {
    options.program = "/bin/sh";
    return run_tool({"-c", command}, options);
}

inline bool have_command(const std::string& name) {
    return shell("command -v " + name + " >/dev/null").status == 0;
}

// Root ignores file modes, so as root the binary runs as `nobody`; any other
// user is subject to them already.
inline std::optional<unsigned> unprivileged() {
    if (::geteuid() == 0) return nobody;
    return std::nullopt;
}

// The names in a folder, hidden ones included: what a run leaves behind.
inline std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// What a file grants beyond its mode: its access control list in the short
// text form (empty when none can be read) and one user attribute.
struct ExtraAccess {
    std::string acl;
    std::string attribute;
    bool operator==(const ExtraAccess&) const = default;
};

inline std::string acl_text(const std::string& path) {
    acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (acl == nullptr) return {};
    char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    std::string result = text != nullptr ? text : "";
    ::acl_free(text);
    ::acl_free(acl);
    return result;
}

inline ExtraAccess extra_access_of(const std::string& path) {
    char value[256];
    const ssize_t size = ::getxattr(path.c_str(), "user.origin", value, sizeof value);
    return {acl_text(path), size < 0 ? std::string() : std::string(value, static_cast<std::size_t>(size))};
}

// The file access of a layout shared with one other user: an ACL that lets
// user 1000 write and the owning group only read (its mode reads -rw-rw-r--,
// the mask's bits), and a user attribute. False where the file system keeps
// neither.
inline const std::string shared_acl = "user::rw-,user:1000:rw-,group::r--,mask::rw-,other::r--";
inline bool give_extra_access(const std::string& path) {
    acl_t acl = ::acl_from_text(shared_acl.c_str());
    if (acl == nullptr) return false;
    const bool set = ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) == 0;
    ::acl_free(acl);
    return set && ::setxattr(path.c_str(), "user.origin", "tapeout-7", 9, 0) == 0;
}

// The warning for a repair whose counts were cut to 16 bits.
inline std::string lossy_warning(const std::string& input, const OracleRepair& repair) {
    return "strmfix: " + input + ": COLROW counts " + std::to_string(repair.columns) + " x " +
           std::to_string(repair.rows) +
           " do not fit in 16 bits and no XY record follows its first 8 bytes; taken as 12 bytes, kept " +
           std::to_string(repair.columns & 0xFFFF) + " x " + std::to_string(repair.rows & 0xFFFF) + " (at byte " +
           std::to_string(repair.offset) + ")\n";
}

// What the tool writes on standard output and error for `input`, named
// `name`, according to the model of the walk: the notices, the warnings for
// lossy repairs (the first five, then a count), the message for a cut, and
// the warnings for a stream that is no whole library, which leave the
// status as it is.
struct Expected {
    Bytes output;
    std::string notices;
    std::string err;
    int status = 0;
};

// What a library lacks at its start and at its end, as the model sees it:
// the message text, or empty.
inline std::string library_start_lack(const Bytes& input, const OracleResult& walk) {
    const bool zeros_only = !input.empty() && std::all_of(input.begin(), input.end(), [](std::uint8_t b) { return b == 0; });
    if (input.empty()) return "empty, not a GDSII library";
    if (input.size() >= 4 && ((input[0] << 8) | input[1]) >= 4 && input[2] == 0x00 && input[3] == 0x02) return "";
    if (walk.end == RunEnd::inside_record && input.size() < 4) return "";
    if (zeros_only && walk.end == RunEnd::clean) return "only zero bytes, not a GDSII library";
    return "no HEADER record at the start";
}
inline std::string library_end_lack(const Bytes& input, const OracleResult& walk) {
    const bool zeros_only = std::all_of(input.begin(), input.end(), [](std::uint8_t b) { return b == 0; });
    if (walk.end != RunEnd::clean || walk.unchecked_rest || walk.ends_with_endlib || zeros_only) return "";
    return "ends without an ENDLIB record";
}

inline Expected expected_run(const std::string& name, const Bytes& input) {
    const OracleResult walk = oracle_walk(input);
    Expected e;
    e.output = walk.output;
    e.notices = notices_for(walk.repairs.size());
    std::size_t lossy = 0;
    for (const OracleRepair& repair : walk.repairs) {
        if (repair.arrays > 0 || (repair.columns <= 0xFFFF && repair.rows <= 0xFFFF)) continue;
        if (++lossy <= 5) e.err += lossy_warning(name, repair);
    }
    std::string library_warnings;
    if (const std::string lack = library_start_lack(input, walk); !lack.empty())
        library_warnings += "strmfix: " + name + ": " + lack + "\n";
    if (walk.end == RunEnd::inside_record)
        e.err += "strmfix: " + name + ": input ends at byte " + std::to_string(input.size()) +
                 " inside the record at byte " + std::to_string(walk.record_offset) + "\n";
    if (lossy > 5)
        e.err += "strmfix: " + name + ": " + std::to_string(lossy) +
                 " COLROW records in all had counts over 16 bits; only the first 5 are shown\n";
    e.status = e.err.empty() ? 0 : 1;
    if (const std::string lack = library_end_lack(input, walk); !lack.empty())
        library_warnings += "strmfix: " + name + ": " + lack + "\n";
    // After the lossy warnings, before the cut (which never comes with the
    // end's lack) and the lossy total.
    std::size_t at = 0;
    for (std::size_t shown = 0; shown < std::min<std::size_t>(lossy, 5); ++shown) at = e.err.find('\n', at) + 1;
    e.err.insert(at, library_warnings);
    return e;
}

// Opens a FIFO for writing once a reader has it open; -1 if none comes within
// `patience`, so that a tool that never opens its input fails the test
// instead of leaving a thread blocked in open().
inline int open_fifo_for_writing(const std::string& path,
                                 std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, 0);
            return fd;
        }
        if (errno != ENXIO || std::chrono::steady_clock::now() > give_up) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Writes `data` into the FIFO at `path` in `pieces` parts, `pause` apart, from
// a thread; stops early once the reader is gone (the test process ignores SIGPIPE).
class FifoFeeder {
public:
    FifoFeeder(std::string path, const Bytes& data, std::size_t pieces, std::chrono::milliseconds pause)
        : thread_([path = std::move(path), &data, pieces, pause] {
              const int fd = open_fifo_for_writing(path);
              if (fd < 0) return;
              for (std::size_t i = 0; i < pieces; ++i) {
                  const std::size_t begin = data.size() * i / pieces;
                  const std::size_t end = data.size() * (i + 1) / pieces;
                  if (::write(fd, data.data() + begin, end - begin) != static_cast<ssize_t>(end - begin)) break;
                  std::this_thread::sleep_for(pause);
              }
              ::close(fd);
          }) {}
    ~FifoFeeder() { thread_.join(); }
    FifoFeeder(const FifoFeeder&) = delete;
    FifoFeeder& operator=(const FifoFeeder&) = delete;

private:
    std::thread thread_;
};

// Writing to a FIFO whose reader died must fail the write, not end the test process.
inline void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

// Terminal text split into the drawings of the progress line (each
// "\r...\x1b[K") and the rest.
inline std::string without_progress(const std::string& text, std::vector<std::string>& lines) {
    std::string rest;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] != '\r') {
            rest += text[at++];
            continue;
        }
        const std::size_t end = text.find("\x1b[K", at);
        if (end == std::string::npos) return rest + text.substr(at);
        lines.push_back(text.substr(at + 1, end - at - 1));
        at = end + 3;
    }
    return rest;
}

// A generated layout of about 1 MB, in its sound and defective forms and
// gzip-compressed, shared by a suite; and a dense one with an AREF in every
// structure, whose notices (some 200 KiB) outgrow the tool's text buffer
// while the progress line shows.
class GeneratedLayout : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ignore_sigpipe();
        layouts = new TempDir;
        arefs = generate("", 40);
        dense_arefs = generate("dense-", 1);
        sound = read_file(*layouts / "sound.gds");
        dense_sound = read_file(*layouts / "dense-sound.gds");
    }

    // Writes PREFIXsound.gds, PREFIXdefective.gds and its .gz; returns the number of AREFs.
    static std::size_t generate(const std::string& prefix, std::uint64_t aref_every) {
        const std::string defective_path = *layouts / (prefix + "defective.gds");
        const LayoutCounts generated = generate_layout({.sound = *layouts / (prefix + "sound.gds"),
                                                        .defective = defective_path,
                                                        .seed = 11,
                                                        .size = "1M",
                                                        .aref_every = aref_every,
                                                        .count_arefs = true});
        EXPECT_EQ(shell("gzip -c " + defective_path + " > " + defective_path + ".gz").status, 0);
        return generated.arefs;
    }

    static void TearDownTestSuite() {
        delete layouts;
        layouts = nullptr;
    }

    static std::string layout(const std::string& name) { return *layouts / name; }

    static inline TempDir* layouts = nullptr;
    static inline std::size_t arefs = 0;
    static inline std::size_t dense_arefs = 0;
    static inline Bytes sound;
    static inline Bytes dense_sound;
    TempDir dir;
};

} // namespace strmfix::testing
