// What the suites that run the real binary share: a small library in its
// defective and repaired forms, the output and notices the model of the walk
// gives for an input, a generated layout of some size, and helpers for FIFOs,
// folders and the progress line.
#pragma once

#include "gds_bytes.hpp"
#include "generated_layout.hpp"
#include "run_tool.hpp"
#include "walk_oracle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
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

// Environment entries that make the tool's open and openat refuse
// O_TMPFILE, as a file system without unnamed files does (FUSE, NFS): its
// temporary is then made under a hidden name.
inline std::vector<std::string> without_o_tmpfile() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // AddressSanitizer wants its runtime first among the libraries; the one
    // preloaded before it only passes calls on.
    return {std::string("LD_PRELOAD=") + NO_TMPFILE_PRELOAD,
            "ASAN_OPTIONS=" + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) +
                "verify_asan_link_order=0"};
}

// A path of 4,094 bytes (PATH_MAX - 2), the longest a path may be: folders
// of at most 200 bytes under `root`, then a last name of `letter`s as long
// as it takes. Nothing is made.
inline std::string longest_path(const std::string& root, char letter) {
    constexpr std::size_t longest = PATH_MAX - 2;
    std::string deep = root;
    while (longest - deep.size() - 1 > NAME_MAX) {
        deep += "/" + std::string(std::min<std::size_t>(200, longest - deep.size() - 3), 'd');
    }
    return deep + "/" + std::string(longest - deep.size() - 1, letter);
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

// The value of the extended attribute `name` of a file; empty when it has none.
inline std::string attribute_of(const std::string& path, const char* name) {
    char value[256];
    const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? std::string() : std::string(value, static_cast<std::size_t>(size));
}

// Gives a file a capability (root, and setcap from libcap2-bin) and
// attributes that only root may set: those a replacement loses when they
// are set before its data is written, or never carried. False where the
// file system or the user cannot hold them.
inline bool give_capability(const std::string& path) {
    return ::geteuid() == 0 && shell("setcap cap_net_raw+ep " + path + " 2>/dev/null").status == 0 &&
           !attribute_of(path, "security.capability").empty();
}
inline bool give_root_attributes(const std::string& path) {
    return ::geteuid() == 0 && ::setxattr(path.c_str(), "security.test", "label", 5, 0) == 0 &&
           ::setxattr(path.c_str(), "trusted.test", "kept", 4, 0) == 0;
}

// What the model of the walk says a copy of `input` holds and prints on
// standard output: the output bytes and one notice per repair. What goes to
// standard error, and the status, are the golden cases' (tests/cli-cases).
struct Expected {
    Bytes output;
    std::string notices;
};

inline Expected expected_run(const Bytes& input) {
    const OracleResult walk = oracle_walk(input);
    return {walk.output, notices_for(walk.repairs.size())};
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
