// The tool in a layout engineer's flow, end to end on a generated layout:
// gzip input and output checked with gzip and zcat, damaged gzip input, input
// from FIFOs fed by other processes, and the progress line on a terminal.
#include "cli_fixtures.hpp"
#include "gzip_model.hpp"
#include "io/threads.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace strmfix::testing {
namespace {

class Flow : public GeneratedLayout {
protected:
    // Writes an 8 MiB generated layout in its defective form, compressed by
    // gzip -1, to big_gz: the input of a run long enough to watch its memory
    // and its threads. Fails fatally where the generator or gzip does: call
    // it under ASSERT_NO_FATAL_FAILURE.
    void make_big_gz(std::uint64_t seed) {
        const std::string layout_path = dir / "big.gds";
        ASSERT_NO_FATAL_FAILURE(generate_layout({.defective = layout_path, .seed = seed, .size = "8M"}));
        ASSERT_EQ(shell("gzip -1 " + layout_path).status, 0);
    }

    const std::string big_gz = dir / "big.gds.gz";
};

TEST_F(Flow, GzipRoundTripsThroughGzipAndZcat) {
    ASSERT_GT(arefs, 10u);
    struct Case {
        std::string input;
        std::string output;
        std::string decompress; // command that prints the output as raw bytes
    };
    const std::string out_gz = dir / "out.gds.gz";
    const std::string out_raw = dir / "out.gds";
    for (const Case& c : {Case{layout("defective.gds.gz"), out_gz, "gzip -dc " + out_gz},
                          Case{layout("defective.gds"), out_gz, "zcat " + out_gz},
                          Case{layout("defective.gds.gz"), out_raw, "cat " + out_raw}}) {
        SCOPED_TRACE(c.input + " -> " + c.output);
        const ToolRun run = run_tool({c.input, c.output});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, notices_for(arefs));
        const ToolRun decompressed = shell(c.decompress);
        EXPECT_EQ(decompressed.status, 0) << decompressed.err;
        EXPECT_TRUE(decompressed.out == text_of(sound));
        // gzip itself finds the compressed output sound, CRC and length included.
        if (c.output == out_gz) {
            EXPECT_EQ(shell("gzip -t " + out_gz).status, 0);
        }
    }
}

// The thread count changes how the work is shared, never the bytes: the
// members are cut at the same places and written in order.
TEST_F(Flow, ThreadCountsGiveTheSameCompressedStream) {
    struct Case {
        std::vector<std::string> options;
    };
    const std::string out_gz = dir / "out.gds.gz";
    Bytes first;
    for (const Case& c : {Case{{"-T", "1"}}, Case{{"-T4"}}, Case{{"--threads=2"}}, Case{{"--threads", "0"}}}) {
        SCOPED_TRACE(c.options.front());
        std::vector<std::string> args = c.options;
        args.push_back(layout("defective.gds.gz"));
        args.push_back(out_gz);
        const ToolRun run = run_tool(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, notices_for(arefs));
        const ToolRun decompressed = shell("gzip -dc " + out_gz);
        EXPECT_EQ(decompressed.status, 0) << decompressed.err;
        EXPECT_TRUE(decompressed.out == text_of(sound));
        if (first.empty()) first = read_file(out_gz);
        EXPECT_TRUE(read_file(out_gz) == first);
    }
    for (const std::string bad : {"-T", "-Tx", "--threads=", "--threads=-1"}) {
        SCOPED_TRACE(bad);
        const ToolRun run = run_tool({bad, layout("defective.gds"), out_gz});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("needs a number of threads"), std::string::npos) << run.err;
    }
}

// Memory does not follow -T: the members in flight are bounded by the CPUs
// the process may use, so a thread count far past them holds no more than
// the default; without sanitizers, within 16 MiB on a machine of a few CPUs.
TEST_F(Flow, ThreadCountsBeyondTheCpusHoldNoMoreMemory) {
    ASSERT_NO_FATAL_FAILURE(make_big_gz(5));
    const std::string out = dir / "out.gds.gz";
    long default_peak = 0;
    for (const std::string threads : {"0", "2", "3", "64", "4096"}) {
        SCOPED_TRACE("-T " + threads);
        const ToolRun run = run_tool({"-T", threads, big_gz, out});
        EXPECT_EQ(run.status, 0) << run.err;
        if (threads == "0") default_peak = run.max_rss_kib;
        EXPECT_LE(run.max_rss_kib, default_peak + 2048);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LE(run.max_rss_kib, 16 * 1024);
#endif
    }
}

// Whether the process is gone, or a zombie (whose threads have all ended).
// Its stat file reads as an error (ESRCH) once it has gone: that too is an
// end, not a failure of the test.
bool has_ended(pid_t pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char stat[512];
    const ssize_t count = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (count <= 0) return true;
    return std::string_view(stat, static_cast<std::size_t>(count)).find(") Z ") != std::string_view::npos;
}

// The most threads a running process had at once, sampled from
// /proc/PID/task until it has ended.
std::size_t most_threads(pid_t pid) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::size_t most = 0;
    for (;;) {
        std::error_code error;
        std::size_t count = 0;
        for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) ++count;
        if (error || count == 0 || has_ended(pid)) return most;
        most = std::max(most, count);
        ::usleep(500);
    }
}

// -T takes effect end to end: while a .gz output is written, the process
// runs the walk's thread, the compressors the plan gives for -T on the CPUs
// this process may use (none beside the walk for one), and a writer thread
// when the plan has one; for a copy and for a repair in place.
TEST_F(Flow, ThreadCountAskedIsTheThreadCountThatRuns) {
    ASSERT_NO_FATAL_FAILURE(make_big_gz(6));
    const unsigned usable = usable_threads();
    for (const bool in_place : {false, true}) {
        for (const unsigned threads : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(in_place ? "in place" : "copy") + ", -T " + std::to_string(threads));
            const ThreadPlan plan = plan_threads(threads, usable);
            const std::size_t expected =
                1 + (plan.compressors > 1 ? plan.compressors : 0) + (plan.writer_thread ? 1 : 0);
            const std::string file = dir / "file.gds.gz";
            fs::copy_file(big_gz, file, fs::copy_options::overwrite_existing);
            std::size_t seen = 0;
            ToolOptions options;
            options.during = [&seen](pid_t pid) { seen = most_threads(pid); };
            const std::vector<std::string> args =
                in_place ? std::vector<std::string>{"-T", std::to_string(threads), "-i", file}
                         : std::vector<std::string>{"-T", std::to_string(threads), big_gz, dir / "out.gds.gz"};
            const ToolRun run = run_tool(args, options);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(seen, expected);
        }
    }
}

// Whether strace is there and may trace here (ptrace may be refused).
bool strace_traces() { return have_command("strace") && shell("strace -f -o /dev/null true").status == 0; }

// --check walks a raw file of several stretches' size on one thread per
// stretch the plan gives (-T, the usable CPUs), and tells the same at any
// count: a layout to repair, one with arrays to split, a sound one, and one
// cut short inside a record, whose message gives the offsets.
TEST_F(Flow, CheckWalksOnThePlannedThreadsAndTellsTheSame) {
    const std::string defective = dir / "big.gds", sound = dir / "sound.gds", split = dir / "split.gds";
    const std::string cut = dir / "cut.gds";
    ASSERT_NO_FATAL_FAILURE(generate_layout({.sound = sound, .defective = defective, .seed = 8, .size = "24M"}));
    ASSERT_NO_FATAL_FAILURE(
        generate_layout({.defective = split, .seed = 9, .size = "12M", .aref_every = 10, .max_count = 65535}));
    fs::copy_file(defective, cut);
    fs::resize_file(cut, 17 * 1024 * 1024 + 3);
    const unsigned usable = usable_threads();
    // A look at a file takes milliseconds, too short for a sampler of
    // /proc to be sure to see its threads: strace counts the threads it
    // starts instead, where it may trace.
    const bool traced = strace_traces();
    const std::string log = dir / "strace.log";
    for (const std::string& file : {defective, split, sound, cut}) {
        const ToolRun one = run_tool({"-T", "1", "--check", file});
        EXPECT_NE(one.out.find(file + ": "), std::string::npos) << one.out;
        for (const unsigned threads : {2u, 3u, 0u}) {
            SCOPED_TRACE(file + ", -T " + std::to_string(threads));
            const ToolRun run = run_tool({"-T", std::to_string(threads), "--check", file});
            EXPECT_EQ(run.status, one.status);
            EXPECT_EQ(run.out, one.out);
            EXPECT_EQ(run.err, one.err);
            if (!traced) continue;
            // LeakSanitizer cannot run under a tracer: a sanitized build goes without it here.
            ToolOptions strace;
            strace.program = "/usr/bin/strace";
            const ToolRun counted = run_tool({"-f", "-qq", "-e", "trace=clone,clone3", "-o", log, "-E",
                                              "ASAN_OPTIONS=detect_leaks=0", strmfix_program(), "-T",
                                              std::to_string(threads), "--check", file},
                                             strace);
            EXPECT_EQ(counted.status, one.status) << counted.err;
            std::size_t started = 0;
            std::istringstream lines(text_of(read_file(log)));
            for (std::string line; std::getline(lines, line);)
                if (line.find("CLONE_THREAD") != std::string::npos && line.find("= -1") == std::string::npos)
                    ++started;
            // The caller's thread walks the first stretch.
            EXPECT_EQ(started + 1, plan_threads(threads, usable).stretch_threads) << text_of(read_file(log));
        }
    }
    if (!traced) GTEST_SKIP() << "the threads were not counted: strace cannot trace here (not installed, or ptrace refused)";
}

// A library of `count` elements `element` spread evenly through about
// `size` bytes, boundary elements between them.
Bytes spread_through(const Bytes& element, std::size_t count, std::size_t size) {
    Bytes library = header;
    library.reserve(size + element.size() + boundary.size());
    const std::size_t gap = size / count / boundary.size();
    for (std::size_t i = 0; i < count; ++i) {
        library.insert(library.end(), element.begin(), element.end());
        for (std::size_t j = 0; j < gap; ++j) library.insert(library.end(), boundary.begin(), boundary.end());
    }
    library.insert(library.end(), endlib.begin(), endlib.end());
    return library;
}

// --check of files of about 10 MiB in stretches side by side reports in
// JSON exactly what one walk reports: repairs, then a length word of 0
// inside the first stretch, whose walk is then taken again; 1,313 arrays to
// split spread through the file, listed by ascending offset up to 1,000 and
// counted in all; the same of well-formed counts with --split-unsigned;
// and standard input already moved past the HEADER, where the stretches
// must read from where the input stands. The text line, which tells the
// arrays the splits make, is the same too.
TEST_F(Flow, CheckInStretchesReportsInJsonWhatOneWalkReports) {
    if (usable_threads() < 2) GTEST_SKIP() << "one CPU usable: --check walks in no stretches";
    constexpr std::size_t ten_mebibytes = std::size_t{10} << 20;
    // Repairs up to 1 MiB, a length word of 0 and data that is not zero
    // padding, then records to 10 MiB, unchecked.
    Bytes rest_early = header;
    while (rest_early.size() < (std::size_t{1} << 20)) {
        const Bytes element = aref(colrow12(3, 5));
        rest_early.insert(rest_early.end(), element.begin(), element.end());
    }
    const Bytes after = spread_through(boundary, 1, ten_mebibytes);
    rest_early.insert(rest_early.end(), {0x00, 0x00});
    rest_early.insert(rest_early.end(), after.begin(), after.end());
    const Bytes to_split = spread_through(aref_element(sname, colrow12(70000, 3), xy3(0, 0, 70000, 0, 0, 3), {}),
                                          1313, ten_mebibytes);
    const Bytes unsigned_to_split =
        spread_through(aref_element(sname, colrow8(40000, 2), xy3(0, 0, 80000, 0, 0, 6), {}), 1313, ten_mebibytes);
    using nlohmann::json;
    // The listed splits: at most 1,000, at ascending offsets, all 1,313 counted.
    const auto splits_listed = [](const json& file) {
        const json& splits = file.at("splits");
        EXPECT_EQ(splits.size(), 1000U);
        EXPECT_EQ(file.at("splits_total"), 1313);
        for (std::size_t i = 1; i < splits.size(); ++i)
            EXPECT_LT(splits[i - 1].at("offset").get<std::uint64_t>(), splits[i].at("offset").get<std::uint64_t>())
                << i;
    };
    struct Case {
        const char* name;
        const Bytes& input;
        std::vector<std::string> options;
        std::function<void(const json&)> check;
        off_t stdin_at = -1; // read as "-" from a descriptor moved this far
    };
    const Case cases[] = {
        {"repairs, then a length word of 0 in the first stretch", rest_early, {},
         [](const json& file) {
             EXPECT_EQ(file.at("repairs"), (std::size_t{1} << 20) / aref(colrow12(3, 5)).size() + 1);
             EXPECT_EQ(file.at("problems").at(0).at("kind"), "unchecked-data");
         }},
        {"1,313 arrays to split", to_split, {}, splits_listed},
        {"1,313 arrays of well-formed counts, --split-unsigned", unsigned_to_split, {"--split-unsigned"},
         [&](const json& file) {
             splits_listed(file);
             EXPECT_EQ(file.at("splits").at(999).at("arrays"), 2);
         }},
        {"standard input moved past the HEADER", to_split, {}, [](const json& file) {
             EXPECT_EQ(file.at("verdict"), "in-trouble");
             EXPECT_EQ(file.at("problems").at(0).at("kind"), "no-header");
         }, static_cast<off_t>(header.size())},
    };
    const std::string file = dir / "big.gds";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, c.input);
        std::string one_walk, one_walk_text;
        for (const char* threads : {"-T1", "-T4", "-T1 text", "-T4 text"}) {
            const bool text = std::string_view(threads).ends_with("text");
            std::vector<std::string> args = {std::string(threads, 3), "--check"};
            if (!text) args.push_back("--report=json");
            args.insert(args.end(), c.options.begin(), c.options.end());
            ToolOptions options;
            int moved = -1;
            if (c.stdin_at >= 0) {
                moved = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(moved, 0);
                ASSERT_EQ(::lseek(moved, c.stdin_at, SEEK_SET), c.stdin_at);
                options.stdin_fd = moved;
                args.push_back("-");
            } else {
                args.push_back(file);
            }
            const ToolRun run = run_tool(args, options);
            if (moved >= 0) ::close(moved);
            if (text) {
                if (one_walk_text.empty()) one_walk_text = run.out + run.err;
                else EXPECT_EQ(run.out + run.err, one_walk_text);
                continue;
            }
            EXPECT_EQ(run.err, "");
            if (one_walk.empty()) {
                one_walk = run.out;
                std::istringstream lines(run.out);
                std::string first;
                std::getline(lines, first);
                ASSERT_NO_FATAL_FAILURE(c.check(json::parse(first)));
            } else {
                EXPECT_EQ(run.out, one_walk);
            }
        }
    }
}

// The CPUs usable are read once per process (the affinity mask and the
// cgroup's CPU quota under /proc and /sys), not once per file or output
// chain: strace counts the opens of /proc/self/cgroup over three files
// repaired in place and over one copy.
TEST_F(Flow, CpusUsableAreReadOncePerProcess) {
    if (!strace_traces())
        GTEST_SKIP() << "strace cannot trace here (not installed, or ptrace refused)";
    std::vector<std::string> files;
    for (const char* name : {"a.gds.gz", "b.gds.gz", "c.gds.gz"}) {
        files.push_back(dir / name);
        fs::copy_file(layout("defective.gds.gz"), files.back());
    }
    struct Case {
        std::string name;
        std::vector<std::string> args;
    };
    for (const Case& c : {Case{"three files in place", {"-i", files[0], files[1], files[2]}},
                          Case{"one copy", {layout("defective.gds.gz"), dir / "out.gds.gz"}}}) {
        SCOPED_TRACE(c.name);
        const std::string log = dir / "strace.log";
        // LeakSanitizer cannot run under a tracer: a sanitized build goes without it here.
        std::vector<std::string> args = {"-f", "-e", "trace=openat,open", "-o", log,
                                         "-E", "ASAN_OPTIONS=detect_leaks=0", strmfix_program()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolOptions strace;
        strace.program = "/usr/bin/strace";
        const ToolRun run = run_tool(args, strace);
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string trace = text_of(read_file(log));
        std::size_t opens = 0;
        for (std::size_t at = trace.find("/proc/self/cgroup\""); at != std::string::npos;
             at = trace.find("/proc/self/cgroup\"", at + 1))
            ++opens;
        EXPECT_EQ(opens, 1u) << trace.substr(0, 2000);
    }
}

TEST_F(Flow, ConcatenatedMembersAndZeroPaddingAreReadThrough) {
    // Split at an odd byte, inside some record: the walk must not notice the seam.
    const Bytes defective_layout = read_file(layout("defective.gds"));
    const std::size_t seam = 123457;
    write_file(dir / "a", Bytes(defective_layout.begin(), defective_layout.begin() + seam));
    write_file(dir / "b", Bytes(defective_layout.begin() + seam, defective_layout.end()));
    write_file(dir / "pad", zeros(4096));
    const std::string in = dir / "joined.gds.gz";
    ASSERT_EQ(shell("(gzip -c " + dir / "a" + "; gzip -1c " + dir / "b" + "; cat " + dir / "pad" + ") > " + in)
                  .status,
              0);
    const ToolRun run = run_tool({in, dir / "out.gds"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, notices_for(arefs));
    EXPECT_TRUE(read_file(dir / "out.gds") == sound);
}

// The compressed byte a message names, or npos when it names none.
std::uint64_t compressed_byte_named(const std::string& message) {
    const std::string mark = "(at compressed byte ";
    const std::size_t at = message.find(mark);
    if (at == std::string::npos) return std::string::npos;
    return std::stoull(message.substr(at + mark.size()));
}

// A damaged gzip input, with OUT existing or not, or with a second hard
// link (then written in place). Data known wrong (a failed CRC or length,
// invalid deflate data, a later header gzip refuses) puts nothing in place,
// as gzip removes its output; a stream cut short or
// followed by bytes that are no member keeps what was decompressed, as a raw
// file cut short does. Every offset lies within the input.
TEST_F(Flow, CompressedInputFaults) {
    const Bytes gz = read_file(layout("defective.gds.gz"));
    ASSERT_GT(gz.size(), 1000u);
    const Bytes defective_layout = read_file(layout("defective.gds"));
    Bytes bad_crc = gz;
    bad_crc.at(gz.size() - 8) ^= 0xFF;
    Bytes bad_length = gz;
    bad_length.at(gz.size() - 2) ^= 0x01;
    Bytes bad_block = gz;
    bad_block.at(gz.size() / 2) ^= 0xFF;
    Bytes bad_method = gz;
    bad_method.at(2) = 7;
    Bytes old_magic = gz;
    old_magic.at(1) = 0x9E;
    const std::string gz_size = std::to_string(gz.size());
    const std::string trailing = "data after the end of the gzip stream (at compressed byte " + gz_size + ")";
    enum class Out : std::uint8_t {
        as_before,       // an existing OUT unchanged, none created
        start_of_sound,  // what was decompressed before the fault
        sound,           // the whole repaired layout
    };
    struct Case {
        std::string name;
        Bytes input;
        int status;
        std::string message_start; // of the first line on standard error; empty: none
        Out out;
    };
    for (const Case& c : {
             Case{"cut short", without_last(gz, gz.size() / 3), 1,
                  "gzip stream ends early (at compressed byte " + std::to_string(gz.size() - gz.size() / 3) + ")",
                  Out::start_of_sound},
             Case{"trailing data", concat({gz, {'x', 'y'}}), 1, trailing, Out::sound},
             // Zero padding between the member and the garbage does not move the offset.
             Case{"zeros, then trailing data", concat({gz, zeros(100), {'x', 'y'}}), 1, trailing, Out::sound},
             Case{"0x1F after the member, but no member", concat({gz, {0x1F, 0x8C, 0x08, 0x00, 'x'}}), 1, trailing,
                  Out::sound},
             Case{"bad CRC", bad_crc, 1, "corrupt gzip data (at compressed byte ", Out::as_before},
             Case{"bad length", bad_length, 1, "corrupt gzip data (at compressed byte ", Out::as_before},
             Case{"bad block", bad_block, 1, "corrupt gzip data (at compressed byte ", Out::as_before},
             Case{"member with no final block, another after it",
                  concat({member_without_final_block(defective_layout), gz}), 1,
                  "corrupt gzip data (at compressed byte ", Out::as_before},
             Case{"bad header in a later member", concat({gz, bad_method}), 1,
                  "corrupt gzip data (at compressed byte " + std::to_string(gz.size() + 2) + ")", Out::as_before},
             Case{"damaged data that ISA-L miscounts", damaged_member_isal_miscounts(), 1,
                  "corrupt gzip data (at compressed byte ", Out::as_before},
             Case{"compress (.Z) data", concat({{0x1F, 0x9D, 0x90}, defective_layout}), 1,
                  "compress data, not a GDSII stream (at byte 0)", Out::as_before},
             Case{"old gzip magic, read as gzip reads it", old_magic, 0, "", Out::sound},
         }) {
        enum class Existing : std::uint8_t { none, file, hard_linked };
        for (const Existing existing : {Existing::file, Existing::none, Existing::hard_linked}) {
            const bool out_exists = existing != Existing::none;
            SCOPED_TRACE(c.name + (existing == Existing::hard_linked ? ", OUT with a second hard link"
                                   : out_exists                      ? ", OUT exists"
                                                                     : ", no OUT"));
            const std::string in = dir / "in.gds.gz";
            const std::string out = dir / "out.gds";
            const std::string link = dir / "link.gds";
            write_file(in, c.input);
            fs::remove(out);
            fs::remove(link);
            if (out_exists) write_file(out, precious);
            if (existing == Existing::hard_linked) fs::create_hard_link(out, link);
            const ToolRun run = run_tool({in, out});
            EXPECT_EQ(run.status, c.status) << run.err;
            const std::string prefix = "strmfix: " + in + ": ";
            if (c.message_start.empty()) {
                EXPECT_EQ(run.err, "");
            } else if (c.out == Out::as_before) {
                // Wrong bytes may well draw messages of the walk of their own.
                EXPECT_NE(("\n" + run.err).find("\n" + prefix + c.message_start), std::string::npos) << run.err;
            } else {
                EXPECT_EQ(run.err.rfind(prefix + c.message_start, 0), 0u) << run.err;
            }
            const std::size_t fault_line = run.err.find(prefix + c.message_start);
            const std::uint64_t named =
                compressed_byte_named(fault_line == std::string::npos ? run.err : run.err.substr(fault_line));
            if (named != std::string::npos) {
                EXPECT_LE(named, c.input.size()) << run.err;
            }
            std::set<std::string> names = {"in.gds.gz"};
            if (out_exists || c.out != Out::as_before) names.insert("out.gds");
            if (existing == Existing::hard_linked) names.insert("link.gds");
            EXPECT_EQ(names_in(dir.path()), names);
            // Written in place: both names hold what OUT holds.
            if (existing == Existing::hard_linked) {
                EXPECT_TRUE(read_file(link) == read_file(out));
            }
            switch (c.out) {
            case Out::as_before:
                if (out_exists) {
                    EXPECT_EQ(read_file(out), precious);
                }
                // Nothing was put in place: no notice, and no line about a
                // repair, counts nothing OUT holds.
                EXPECT_EQ(run.out, "");
                EXPECT_EQ(run.err.find("COLROW counts"), std::string::npos) << run.err;
                break;
            case Out::start_of_sound: {
                const Bytes kept = read_file(out);
                EXPECT_GT(kept.size(), sound.size() / 3);
                EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
                // The notices and the output are those of the data before the fault.
                EXPECT_TRUE(starts_with(sound, kept));
                EXPECT_EQ(run.out.rfind(notices_for(1), 0), 0u);
                EXPECT_TRUE(notices_for(arefs).starts_with(run.out));
                break;
            }
            case Out::sound:
                EXPECT_TRUE(read_file(out) == sound);
                EXPECT_EQ(run.out, notices_for(arefs));
                EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), c.message_start.empty() ? 0 : 1)
                    << run.err;
                break;
            }
        }
    }
}

// ---- FIFO input -----------------------------------------------------------

// Another process writes `bytes` into the FIFO in small pieces, so the tool
// gets short reads that split records and words.
pid_t feed_fifo(const std::string& fifo, const Bytes& bytes) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) ::_exit(2);
    for (std::size_t at = 0; at < bytes.size(); at += 5) {
        const std::size_t piece = std::min<std::size_t>(5, bytes.size() - at);
        if (::write(fd, bytes.data() + at, piece) != static_cast<ssize_t>(piece)) ::_exit(3);
        ::usleep(200); // let the reader catch up and see a short read
    }
    ::_exit(0);
}

// A folder holding the FIFO the tool reads and the file it writes.
class FifoInput : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); }

    TempDir dir;
    const std::string fifo = dir / "in.fifo";
    const std::string out = dir / "out.gds";
};

TEST_F(FifoInput, FedByAnotherProcessWholeOrCut) {
    const Bytes cut = without_last(defective, 3);
    const std::string cut_message = "input ends at byte " + std::to_string(cut.size()) + " inside the record at byte " +
                                    std::to_string(defective.size() - endlib.size()) + "\n";
    struct Case {
        bool through_stdin; // named /dev/stdin, the FIFO open as descriptor 0
        Bytes fed;
        int status;
        Bytes expected;
    };
    for (const Case& c : {Case{false, defective, 0, repaired}, Case{true, defective, 0, repaired},
                          Case{false, cut, 1, without_last(repaired, 3)}, Case{true, cut, 1, without_last(repaired, 3)}}) {
        const std::string input = c.through_stdin ? "/dev/stdin" : fifo;
        SCOPED_TRACE(input + (c.status ? " cut" : " whole"));
        const pid_t writer = feed_fifo(fifo, c.fed);
        ToolOptions options;
        if (c.through_stdin) options.stdin_path = fifo;
        const ToolRun run = run_tool({input, out}, options);
        int writer_status = 0;
        ::waitpid(writer, &writer_status, 0);
        EXPECT_TRUE(WIFEXITED(writer_status) && WEXITSTATUS(writer_status) == 0);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "colrow 0 \ncolrow 1 \n");
        EXPECT_EQ(run.err, c.status == 0 ? "" : "strmfix: " + input + ": " + cut_message);
        EXPECT_EQ(read_file(out), c.expected);
    }
}

// The shell opened the FIFO as standard input, and its writer has written
// everything and gone before the tool opens /dev/stdin: opening the FIFO
// again would wait for a new writer forever.
TEST_F(FifoInput, StandardInputWhoseWriterIsGone) {
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    int writer_status = 0;
    ::waitpid(feed_fifo(fifo, defective), &writer_status, 0);
    ASSERT_TRUE(WIFEXITED(writer_status) && WEXITSTATUS(writer_status) == 0);
    ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);

    ToolOptions options;
    options.stdin_fd = reader;
    options.timeout = std::chrono::seconds(20);
    const ToolRun run = run_tool({"/dev/stdin", out}, options);
    ::close(reader);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "colrow 0 \ncolrow 1 \n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(out), repaired);
}

// ---- The progress line ----------------------------------------------------

// Where a drawing of the line ("\r" text "\x1b[K", text not empty) is
// followed by anything but another "\r": text written after the line on
// the same row. npos if nowhere.
std::size_t text_after_progress(const std::string& terminal) {
    for (std::size_t at = terminal.find('\r'); at != std::string::npos; at = terminal.find('\r', at + 1)) {
        const std::size_t end = terminal.find("\x1b[K", at);
        if (end == std::string::npos) return at;
        if (end == at + 1) continue; // an erase
        const std::size_t next = end + 3;
        if (next < terminal.size() && terminal[next] != '\r') return next;
        at = end;
    }
    return std::string::npos;
}

// The dense layout, gzip-compressed, comes through a FIFO over about 3 s,
// past the line's delay.
TEST_F(Flow, ProgressLineOnATerminalWithinItsWidthAndErased) {
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Bytes gz = read_file(layout("dense-defective.gds.gz"));
    ASSERT_GT(dense_arefs, 10000u);
    struct Case {
        std::string name;
        Terminal terminal;
        unsigned short columns;
        bool stream_on_stdout; // OUT `-`, with the notices on standard error; else OUT a file
    };
    const Case cases[] = {
        {"stderr a terminal, notices there too", Terminal::stderr_stream, 80, true},
        {"narrow terminal", Terminal::stderr_stream, 40, true},
        {"notices on standard output, the same terminal", Terminal::both, 80, false},
        {"no terminal", Terminal::none, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir / "out.gds";
        fs::remove(out);
        ToolRun run;
        {
            FifoFeeder feeder(fifo, gz, 16, std::chrono::milliseconds(200));
            ToolOptions options;
            options.terminal = c.terminal;
            options.terminal_columns = c.columns;
            options.timeout = std::chrono::seconds(30);
            run = run_tool({fifo, c.stream_on_stdout ? "-" : out}, options);
        }
        EXPECT_EQ(run.status, 0);
        if (c.stream_on_stdout) {
            EXPECT_TRUE(run.out == text_of(dense_sound));
        } else {
            EXPECT_TRUE(read_file(out) == dense_sound);
        }
        const std::string& terminal = c.terminal == Terminal::none ? run.err : run.terminal;
        std::vector<std::string> lines;
        EXPECT_EQ(without_progress(terminal, lines), notices_for(dense_arefs));
        if (c.terminal == Terminal::none) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // Drawn, then erased: the last "\r\x1b[K" leaves an empty line, on
        // which only the last notices may follow.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), "");
        for (const std::string& line : lines) EXPECT_LT(line.size(), c.columns) << line;
        const std::size_t after = text_after_progress(terminal);
        EXPECT_EQ(after, std::string::npos) << terminal.substr(after == std::string::npos ? 0 : after, 40);
        if (c.columns < 80) continue;
        const std::string& drawn = lines[lines.size() - 2];
        EXPECT_TRUE(drawn.starts_with("strmfix: ")) << drawn;
        EXPECT_NE(drawn.find(" compressed read, "), std::string::npos) << drawn;
        EXPECT_NE(drawn.find("/s, "), std::string::npos) << drawn;
        EXPECT_NE(drawn.find(" repair"), std::string::npos) << drawn;
    }
}

// ^C while the line shows: the line is erased, OUT is as it was, and the
// tool dies of SIGINT. Sent a while after the first drawing, and the moment
// it appears: a tool that marks the line drawn only after writing it may
// leave it standing (not every time: the window is narrow).
TEST_F(Flow, InterruptWhileTheLineShows) {
    const std::string fifo = dir / "fifo";
    const std::string out = dir / "out.gds";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Bytes gz = read_file(layout("defective.gds.gz"));
    for (const int after_ms : {300, 0}) {
        SCOPED_TRACE(std::to_string(after_ms) + " ms after the first drawing");
        write_file(out, precious);
        ToolRun run;
        {
            FifoFeeder feeder(fifo, gz, 16, std::chrono::milliseconds(200));
            ToolOptions options;
            options.terminal = Terminal::stderr_stream;
            options.terminal_columns = 80;
            options.signal = {SIGINT, std::chrono::milliseconds(after_ms), "\x1b[K"};
            options.timeout = std::chrono::seconds(30);
            run = run_tool({fifo, out}, options);
        }
        EXPECT_EQ(run.signal, SIGINT);
        EXPECT_EQ(run.status, 128 + SIGINT);
        EXPECT_TRUE(run.err.ends_with("\r\x1b[K")) << run.err.substr(run.err.size() > 100 ? run.err.size() - 100 : 0);
        std::vector<std::string> lines;
        EXPECT_EQ(without_progress(run.err, lines), "");
        EXPECT_GE(lines.size(), 2u);
        EXPECT_EQ(read_file(out), precious);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"fifo", "out.gds"}));
    }
}

TEST_F(Flow, QuickRunShowsNoProgressLine) {
    ToolOptions options;
    options.terminal = Terminal::stderr_stream;
    const ToolRun run = run_tool({layout("defective.gds"), dir / "out.gds.gz"}, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}

} // namespace
} // namespace strmfix::testing
