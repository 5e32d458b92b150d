// The command line on the real binary: arguments, messages and how they name
// files, the standard streams, refusals of IN and OUT, and the messages of
// the walk. Each case checks the status, standard output, standard error and
// the files afterwards.
#include "cli_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace strmfix::testing {
namespace {

const std::string usage = "strmfix inputfile outputfile";

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        ignore_sigpipe();
        write_file(in, defective);
    }

    TempDir dir;
    const std::string in = dir / "in.gds";
    const std::string out = dir / "out.gds";
};

// ---- Arguments ------------------------------------------------------------

TEST_F(CommandLine, RepairsPrintsNumberedNoticesAndSucceeds) {
    struct Case {
        std::string name;
        Bytes input;
        std::string notices;
        Bytes output;
    };
    for (const Case& c : {Case{"defective", defective, "colrow 0 \ncolrow 1 \n", repaired},
                          Case{"sound", repaired, "", repaired}}) {
        SCOPED_TRACE(c.name);
        write_file(in, c.input);
        write_file(out, precious);
        const ToolRun run = run_tool({in, out});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.notices);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(read_file(out), c.output);
    }
}

TEST_F(CommandLine, WrongArgumentCountAndVersion) {
    write_file(out, precious);
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const Case cases[] = {
        {{}, usage, 1},
        {{in}, usage, 1},
        {{in, dir / "new.gds", out}, usage, 1},
        {{in, out, out, out}, usage, 1},
        {{"--version"}, "strmfix 0.2.0\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0] + " and " + std::to_string(c.args.size() - 1));
        const ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(read_file(out), precious);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in.gds", "out.gds"}));
    }
}

TEST_F(CommandLine, HelpSaysHowToCallItAndWhereToReadMore) {
    const ToolRun run = run_tool({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.starts_with("Usage: strmfix ")) << run.out;
    EXPECT_NE(run.out.find(" IN OUT\n"), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with("\n"));
    std::string lower = run.out;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    for (const std::string topic : {" - ", ".gz", "exit status", "--report=", "json", "junit", "man strmfix"})
        EXPECT_NE(lower.find(topic), std::string::npos) << topic << " in:\n" << run.out;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"in.gds"});
}

TEST_F(CommandLine, FileNamedDashIsReachedAsDotSlashDash) {
    ToolOptions options;
    options.cwd = dir.path();
    fs::copy_file(in, dir / "-");
    const ToolRun from = run_tool({"./-", "repaired.gds"}, options);
    EXPECT_EQ(from.status, 0);
    EXPECT_EQ(from.out, notices_for(2));
    EXPECT_EQ(read_file(dir / "repaired.gds"), repaired);

    fs::remove(dir / "-");
    const ToolRun to = run_tool({in, "./-"}, options);
    EXPECT_EQ(to.status, 0);
    EXPECT_EQ(to.out, notices_for(2));
    EXPECT_EQ(read_file(dir / "-"), repaired);
}

// Options as getopt_long takes them: bundled, shortened, -T in every form,
// among the operands, and after `--` a file whose name starts with '-'. A
// usage error is one line, then the usage; with --check anywhere its status
// is 2, whatever the order.
TEST_F(CommandLine, OptionFormsAsGnuToolsTakeThem) {
    ToolOptions options;
    options.cwd = dir.path();
    fs::copy_file(in, dir / "-x.gds");
    const std::string to_repair = "in.gds: 2 COLROW records to repair\n";
    const std::string apart = "--check and --in-place do not go together";
    const std::string over_limit = "option -T needs a number of threads from 0 to 4096, not 99999";
    const std::string report_owns_stdout =
        "--report=json and --report=junit write on standard output: OUT cannot be -";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string usage_error; // the first line on standard error, the usage after it; empty: no error
        bool out_written = false; // out.gds holds the repaired copy
    };
    const Case cases[] = {
        {{"-cT2", "in.gds"}, 1, to_repair, ""},
        {{"--chec", "in.gds"}, 1, to_repair, ""},
        {{"in.gds", "--che"}, 1, to_repair, ""},
        {{"-ci", "in.gds"}, 2, "", apart},
        {{"-c", "-i", "in.gds"}, 2, "", apart},
        {{"-i", "-c", "in.gds"}, 2, "", apart},
        {{"--in-pl", "--check", "in.gds"}, 2, "", apart},
        {{"--frobnicate", "--check", "in.gds"}, 2, "", "unknown option --frobnicate"},
        {{"--check", "--frobnicate", "in.gds"}, 2, "", "unknown option --frobnicate"},
        {{"-cx", "in.gds"}, 2, "", "unknown option -x"},
        // A prefix of several long options is told as such, with what it could be.
        {{"--h", "in.gds", "out.gds"}, 1, "", "option --h is ambiguous: --hash or --help"},
        {{"--check", "--in", "in.gds"}, 2, "", "option --in is ambiguous: --in-place or --info"},
        {{"--check=yes", "in.gds"}, 2, "", "option --check takes no value"},
        {{"-T", "2", "in.gds", "out.gds"}, 0, notices_for(2), "", true},
        {{"-T2", "in.gds", "out.gds"}, 0, notices_for(2), "", true},
        {{"--threads=2", "in.gds", "out.gds"}, 0, notices_for(2), "", true},
        {{"--threads", "2", "in.gds", "out.gds"}, 0, notices_for(2), "", true},
        {{"--thr=2", "in.gds", "out.gds"}, 0, notices_for(2), "", true},
        {{"in.gds", "out.gds", "-T", "1"}, 0, notices_for(2), "", true},
        {{"-T", "99999", "in.gds", "out.gds"}, 1, "", over_limit},
        {{"--threads=4097", "in.gds", "out.gds"}, 1, "",
         "option --threads needs a number of threads from 0 to 4096, not 4097"},
        {{"--thr", "many", "in.gds", "out.gds"}, 1, "",
         "option --threads needs a number of threads from 0 to 4096, not many"},
        {{"in.gds", "out.gds", "-T"}, 1, "", "option -T needs a number of threads"},
        {{"--", "-x.gds", "out.gds"}, 0, notices_for(2), "", true},
        {{"./-x.gds", "out.gds"}, 0, notices_for(2), "", true},
        {{"-x.gds", "out.gds"}, 1, "", "unknown option -x"},
        {{"in.gds", "out.gds", "--", "-T1"}, 1, usage, ""},
        // --report: text is the default; the layout and a report cannot share standard output.
        {{"--report=text", "--check", "in.gds"}, 1, to_repair, ""},
        {{"--rep", "text", "in.gds", "out.gds"}, 0, notices_for(2), "", true},
        {{"--report=xml", "--check", "in.gds"}, 2, "", "option --report needs a format: text, json or junit, not xml"},
        {{"in.gds", "out.gds", "--report"}, 1, "", "option --report needs a format: text, json or junit"},
        {{"--report=json", "in.gds", "-"}, 1, "", report_owns_stdout},
        {{"--report=junit", "in.gds", "-"}, 1, "", report_owns_stdout},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& arg : c.args) trace += arg + " ";
        SCOPED_TRACE(trace);
        fs::remove(dir / "out.gds");
        const ToolRun run = run_tool(c.args, options);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        if (c.usage_error.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), "strmfix: " + c.usage_error + "\n");
            EXPECT_TRUE(run.err.find("\nUsage: strmfix ") != std::string::npos) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
        }
        if (c.out_written) {
            EXPECT_EQ(read_file(dir / "out.gds"), repaired);
        } else {
            EXPECT_FALSE(fs::exists(dir / "out.gds"));
        }
        EXPECT_EQ(read_file(in), defective);
        EXPECT_EQ(read_file(dir / "-x.gds"), defective);
    }
}

// Memory that runs out part-way (an address-space limit, as `ulimit -v`
// sets): wherever it happens, the run ends with one message and status 1
// (2 for --check), never in `terminate` or another crash, no temporary file
// is left, and every file is as it was or complete. The limits step by 32
// KiB through the half MiB where the program starts (where libstdc++ has no
// room left even for its emergency pool), then by 1 MiB and 4 MiB.
TEST_F(CommandLine, MemoryRunningOutEndsInOneMessageAndLeavesFilesWhole) {
    const std::string prlimit = "/usr/bin/prlimit";
    if (!fs::exists(prlimit)) GTEST_SKIP() << "prlimit (util-linux) is not installed";
    ToolOptions options;
    options.cwd = dir.path();
    options.program = prlimit;
    // A sanitizer's shadow memory takes terabytes of address space: such a
    // build cannot even start under a limit that leaves a plain one room.
    const ToolRun probe = run_tool({"--as=" + std::to_string(256ul << 20), strmfix_program(), "--version"}, options);
    if (probe.status != 0) GTEST_SKIP() << "the tool cannot run in 256 MiB of address space (a sanitizer build?)";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string written; // the file the run writes, if any
        Bytes before;        // what it holds before
        Bytes complete;      // and after a run that succeeds (gzip output decompressed)
        int status;          // of a run that succeeds
        int failed = 1;      // of a run that runs out
    };
    ASSERT_EQ(shell("gzip -c " + in + " > " + dir / "in.gds.gz").status, 0);
    const Case cases[] = {
        {"copy", {"in.gds", "out.gds"}, "out.gds", precious, repaired, 0},
        {"copy to gzip on two threads", {"-T", "2", "in.gds", "out.gds.gz"}, "out.gds.gz", precious, repaired, 0},
        {"copy from gzip", {"in.gds.gz", "out.gds"}, "out.gds", precious, repaired, 0},
        {"copy, JSON report", {"--report=json", "in.gds", "out.gds"}, "out.gds", precious, repaired, 0},
        {"copy, JUnit report", {"--report=junit", "in.gds", "out.gds"}, "out.gds", precious, repaired, 0},
        {"in place", {"--in-place", "in.gds"}, "in.gds", defective, repaired, 0},
        {"in place, JSON report", {"--report=json", "-i", "in.gds"}, "in.gds", defective, repaired, 0},
        {"check", {"--check", "in.gds"}, "", {}, {}, 1, 2},
        {"check of gzip on four threads", {"-cT4", "in.gds.gz"}, "", {}, {}, 1, 2},
        {"check, JUnit report", {"--report=junit", "--check", "in.gds"}, "", {}, {}, 1, 2},
    };
    std::vector<unsigned long> limits_kib;
    for (unsigned long kib = 6400; kib < 6944; kib += 32) limits_kib.push_back(kib);
    for (unsigned long mib = 7; mib <= 20; ++mib) limits_kib.push_back(mib << 10);
    for (unsigned long mib = 24; mib <= 32; mib += 4) limits_kib.push_back(mib << 10);
    std::size_t ran_out = 0, could_not_start = 0;
    for (const Case& c : cases) {
        for (const unsigned long kib : limits_kib) {
            SCOPED_TRACE(c.name + ", " + std::to_string(kib) + " KiB of address space");
            write_file(in, defective);
            if (!c.written.empty() && c.written != "in.gds") write_file(dir / c.written, c.before);
            const std::set<std::string> names = names_in(dir.path());
            std::vector<std::string> args = {"--as=" + std::to_string(kib << 10), strmfix_program()};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const ToolRun run = run_tool(args, options);
            // Too little to load the program at all: the dynamic loader
            // fails it (status 127) before it runs.
            if (run.status == 127 && !run.err.starts_with("strmfix: ")) {
                ++could_not_start;
                continue;
            }
            EXPECT_EQ(run.signal, 0) << run.err;
            EXPECT_EQ(names_in(dir.path()), names);
            if (run.err.empty()) {
                EXPECT_EQ(run.status, c.status);
                if (!c.written.empty()) {
                    const ToolRun content = shell("gzip -dcf " + dir / c.written);
                    EXPECT_TRUE(content.out == text_of(c.complete));
                }
                continue;
            }
            ++ran_out;
            EXPECT_EQ(run.status, c.failed);
            EXPECT_TRUE(run.err.starts_with("strmfix: ") && run.err.ends_with(": Cannot allocate memory\n") &&
                        std::count(run.err.begin(), run.err.end(), '\n') == 1)
                << run.err;
            if (!c.written.empty()) {
                const Bytes now = read_file(dir / c.written);
                EXPECT_TRUE(now == c.before) << now.size() << " bytes";
            }
        }
    }
    // Some limits fall where the run needs more than it has: the test sees the failure it is about.
    EXPECT_GT(ran_out, 0u) << could_not_start << " runs could not start";
}

// --report=junit writes its XML with the program's own code and loads no
// module: not by a name the dynamic loader looks up, not from a path
// relative to the current folder or to the program, with /proc or without
// it (a chroot, a minimal container), nor in a copy of the program that runs
// with a file capability (AT_SECURE). Modules planted in each of those
// places would leave a marker file if they were loaded.
TEST_F(CommandLine, JunitReportLoadsNoModuleFromAnywhere) {
    const fs::path project = dir.path() / "project";
    const fs::path bin = project / "bin", lib = project / "lib/strmfix", sub = project / "sub";
    for (const fs::path& folder : {bin, lib, sub}) fs::create_directories(folder);
    for (const fs::path& place : {lib / "strmfix-junit.so", sub / "strmfix-junit.so", bin / "strmfix-junit.so"})
        fs::copy_file(PLANTED_MODULE, place);
    const std::string copy = bin / "strmfix";
    fs::copy_file(strmfix_program(), copy);
    write_file(sub / "in.gds", defective);
    // Reachable and writable by the unprivileged user.
    for (const fs::path& path : {dir.path(), project, bin, lib, sub, sub / "in.gds"})
        fs::permissions(path, fs::perms::all);
    const std::string marker = sub / "module-was-loaded";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's runtime reads /proc itself: only a plain build runs without it.
    const bool without_proc_possible = false;
#else
    const bool without_proc_possible = ::geteuid() == 0 && shell("unshare -m true").status == 0;
#endif
    // /proc hidden under an empty file system in a mount namespace of the run's own.
    const std::vector<std::string> without_proc = {"-m", "sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" \"$@\""};
    struct Case {
        std::string name;
        bool possible;
        std::string program;
        std::vector<std::string> before; // arguments in front of the tool's
        std::vector<std::string> environment;
        std::optional<unsigned> user = {};
    };
    const std::string library_path = "LD_LIBRARY_PATH=" + lib.string() + ":" + sub.string();
    const Case cases[] = {
        {"without /proc, ../lib/strmfix/ from the current folder", without_proc_possible, "/usr/bin/unshare",
         without_proc, {}},
        {"without /proc, LD_LIBRARY_PATH to planted modules", without_proc_possible, "/usr/bin/unshare", without_proc,
         {library_path}},
        {"with LD_LIBRARY_PATH to planted modules", true, strmfix_program(), {}, {library_path}},
        {"a copy beside planted modules", true, copy, {}, {}},
        {"a copy with a file capability, as nobody", give_capability(copy), copy, {}, {library_path}, nobody},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.possible) continue;
        std::vector<std::string> args = c.before;
        if (!c.before.empty()) args.push_back(strmfix_program());
        for (const std::string arg : {"--check", "--report=junit", "in.gds"}) args.push_back(arg);
        ToolOptions options;
        options.program = c.program;
        options.cwd = sub;
        options.environment = c.environment;
        options.environment.push_back("PLANTED_MODULE_MARKER=" + marker);
        options.run_as_user = c.user;
        const ToolRun run = run_tool(args, options);
        EXPECT_FALSE(fs::exists(marker));
        fs::remove(marker);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.out.starts_with("<?xml version=\"1.0\"")) << run.out;
        EXPECT_NE(run.out.find("<failure type=\"needs-repair\" message=\"2 COLROW records to repair\">"),
                  std::string::npos)
            << run.out;
    }
}

// ---- How messages name files ----------------------------------------------

TEST_F(CommandLine, NamesInMessagesAreQuotedAsGnuToolsQuoteThem) {
    struct Case {
        std::string given;
        std::string shown;
        bool as_output; // named as OUT in a missing folder, else a missing IN
    };
    const Case cases[] = {
        {"plain-name_1.2,x+y%z:w@u.gds", "plain-name_1.2,x+y%z:w@u.gds", false},
        // Shell characters outside the safe set are quoted, as `cat a=b` shows them.
        {"a=b.gds", "'a=b.gds'", false},
        {"a^b.gds", "'a^b.gds'", false},
        {"caf\xc3\xa9.gds", "caf\xc3\xa9.gds", false},
        {"my file.gds", "'my file.gds'", false},
        {"it's.gds", "\"it's.gds\"", false},
        {"a\nb.gds", "'a'$'\\n''b.gds'", false},
        {"a\x1b[2Jb.gds", "'a'$'\\033''[2Jb.gds'", false},
        // Consecutive escapes share one $'...', as GNU ls writes them.
        {"bad\377\376utf.gds", "'bad'$'\\377\\376''utf.gds'", false},
        {"a\n\tb.gds", "'a'$'\\n\\t''b.gds'", false},
        {"a\x1b\x1b[2J.gds", "'a'$'\\033\\033''[2J.gds'", false},
        {"\nx.gds", "''$'\\n''x.gds'", false},
        {"x.gds\n", "'x.gds'$'\\n'", false},
        {"a\n'b.gds", "'a'$'\\n'\\''b.gds'", false},
        {"a'\nb.gds", "'a'\\'''$'\\n''b.gds'", false},
        {"a\n'", "'a'$'\\n'\\'''", false},
        {"a$'", "'a$'\\'''", false},
        {"'\na", "''\\'''$'\\n''a'", false},
        {"no such/out.gds", "'no such/out.gds'", true},
        {"no\tsuch/out.gds", "'no'$'\\t''such/out.gds'", true},
    };
    ToolOptions options;
    options.cwd = dir.path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const ToolRun run = c.as_output ? run_tool({"in.gds", c.given}, options)
                                        : run_tool({c.given, "out.gds"}, options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "strmfix: " + c.shown + ": No such file or directory\n");
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"in.gds"});
    }
}

// ---- Standard streams -----------------------------------------------------

// OUT `-`, or any name of the file or pipe on standard output: the stream
// goes there exactly, and the notices move to standard error.
TEST_F(CommandLine, StreamOnStandardOutputSendsNoticesToStandardError) {
    ASSERT_EQ(shell("gzip -c " + in + " > " + in + ".gz").status, 0);
    const std::string f = dir / "f.gds";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string stdin_path;
        StdoutMode stdout_mode;
        bool out_file_written; // out.gds, else the stream is on standard output
    };
    const Case cases[] = {
        {"dash in", {"-", out}, in, StdoutMode::file, true},
        {"dash in, gzip", {"-", out}, in + ".gz", StdoutMode::file, true},
        {"/dev/stdin in", {"/dev/stdin", out}, in, StdoutMode::file, true},
        {"dash out", {in, "-"}, "/dev/null", StdoutMode::file, false},
        {"dash both, gzip in", {"-", "-"}, in + ".gz", StdoutMode::file, false},
        {"dash out to a pipe", {in, "-"}, "/dev/null", StdoutMode::pipe, false},
        {"/dev/stdout, a file", {in, "/dev/stdout"}, "/dev/null", StdoutMode::file, false},
        {"/dev/fd/1, a file", {in, "/dev/fd/1"}, "/dev/null", StdoutMode::file, false},
        {"/proc/self/fd/1, a file", {in, "/proc/self/fd/1"}, "/dev/null", StdoutMode::file, false},
        {"/dev/stdout, a pipe", {in, "/dev/stdout"}, "/dev/null", StdoutMode::pipe, false},
        {"/proc/self/fd/1, a pipe", {in, "/proc/self/fd/1"}, "/dev/null", StdoutMode::pipe, false},
        // strmfix in.gds f.gds > f.gds
        {"OUT opened as standard output", {in, f}, "/dev/null", StdoutMode::path, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(out);
        write_file(f, {}); // as the shell's `>` leaves it
        ToolOptions options;
        options.stdin_path = c.stdin_path;
        options.stdout_mode = c.stdout_mode;
        options.stdout_path = f;
        const ToolRun run = run_tool(c.args, options);
        EXPECT_EQ(run.status, 0);
        const std::string on_stdout = c.stdout_mode == StdoutMode::path ? text_of(read_file(f)) : run.out;
        if (c.out_file_written) {
            EXPECT_EQ(on_stdout, notices_for(2));
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(read_file(out), repaired);
        } else {
            EXPECT_EQ(on_stdout, text_of(repaired));
            EXPECT_EQ(run.err, notices_for(2));
            EXPECT_FALSE(fs::exists(out));
        }
        std::set<std::string> names = {"in.gds", "in.gds.gz", "f.gds"};
        if (c.out_file_written) names.insert("out.gds");
        EXPECT_EQ(names_in(dir.path()), names);
    }
}

// A standard stream that is closed or fails: the stream is never the price
// of the notices, and a notice that cannot be shown makes the status 1.
TEST_F(CommandLine, ClosedOrFailingStandardStreams) {
    // Enough repairs that the notices overflow a pipe's buffer.
    const Bytes many = many_arefs(20000, true);
    const Bytes many_repaired = many_arefs(20000, false);
    write_file(in, many);
    write_file(dir / "sound.gds", many_repaired);
    struct Case {
        std::string name;
        std::vector<std::string> args;
        ToolOptions options;
        int status;
        std::string err;          // after any notices, which go to standard error with OUT `-`
        bool stream_on_stdout;    // exactly, else OUT gets it
        bool out_written;         // else an existing OUT is kept and a new one not created
    };
    const std::string sound = dir / "sound.gds";
    ToolOptions stdin_closed;
    stdin_closed.stdin_path = "";
    ToolOptions stdout_closed;
    stdout_closed.stdout_mode = StdoutMode::closed;
    ToolOptions stdout_full;
    stdout_full.stdout_mode = StdoutMode::dev_full;
    ToolOptions reader_quits;
    reader_quits.stdout_mode = StdoutMode::reader_quits;
    ToolOptions stderr_closed;
    stderr_closed.stderr_closed = true;
    ToolOptions stderr_full;
    stderr_full.stderr_path = "/dev/full";
    const Case cases[] = {
        // A closed standard stream is never read or written as /dev/null.
        {"stdin closed, dash", {"-", out}, stdin_closed, 1, "strmfix: standard input: Bad file descriptor\n", false, false},
        {"stdin closed, /dev/stdin", {"/dev/stdin", out}, stdin_closed, 1, "strmfix: /dev/stdin: Bad file descriptor\n", false, false},
        {"stdout closed, dash", {in, "-"}, stdout_closed, 1, "strmfix: standard output: Bad file descriptor\n", false, false},
        // Closed standard output matters only once a notice is due.
        {"stdout closed, nothing to repair", {sound, out}, stdout_closed, 0, "", false, true},
        {"stdout closed, notices due", {in, out}, stdout_closed, 1, "strmfix: standard output: Bad file descriptor\n", false, true},
        {"stdout full, notices due", {in, out}, stdout_full, 1, "strmfix: standard output: No space left on device\n", false, true},
        // A reader that quits early: status 1 without a message, as `head` users expect.
        {"reader quits, notices", {in, out}, reader_quits, 1, "", false, true},
        {"reader quits, stream", {in, "-"}, reader_quits, 1, "", false, false},
        // Notices that cannot be shown on standard error cost nothing of the stream.
        {"stderr closed, dash out", {in, "-"}, stderr_closed, 1, "", true, false},
        {"stderr full, dash out", {in, "-"}, stderr_full, 1, "", true, false},
    };
    for (const bool out_exists : {false, true}) {
        for (Case c : cases) {
            SCOPED_TRACE(c.name + (out_exists ? ", OUT exists" : ", new OUT"));
            if (out_exists) write_file(out, precious); else fs::remove(out);
            c.options.timeout = std::chrono::seconds(20);
            const ToolRun run = run_tool(c.args, c.options);
            EXPECT_FALSE(run.timed_out);
            EXPECT_EQ(run.status, c.status);
            std::string err = run.err;
            std::size_t shown = 0;
            while (err.starts_with("colrow " + std::to_string(shown) + " \n"))
                err.erase(0, ("colrow " + std::to_string(shown++) + " \n").size());
            EXPECT_EQ(err, c.err);
            if (c.stream_on_stdout) {
                EXPECT_TRUE(run.out == text_of(many_repaired)) << run.out.size() << " bytes";
            }
            if (c.out_written) {
                EXPECT_TRUE(read_file(out) == many_repaired);
            } else if (out_exists) {
                EXPECT_EQ(read_file(out), precious);
            } else {
                EXPECT_FALSE(fs::exists(out));
            }
        }
    }
}

// A check whose own lines cannot be written has no result to give: as cmp
// has it, that is trouble (status 2) with one message, whatever the files
// are found to be, and however the output fails.
TEST_F(CommandLine, CheckWhoseOwnOutputFailsIsTrouble) {
    const std::string sound = dir / "sound.gds";
    write_file(sound, repaired);
    // Enough lines that they overflow a pipe whose reader has quit.
    const std::vector<std::string> many_sound(4000, sound);
    struct Case {
        std::string name;
        StdoutMode stdout_mode;
        std::vector<std::string> files;
        std::string reason;
    };
    const Case cases[] = {
        {"closed, a sound file", StdoutMode::closed, {sound}, "Bad file descriptor"},
        {"closed, a file to repair", StdoutMode::closed, {in}, "Bad file descriptor"},
        {"full, a sound file", StdoutMode::dev_full, {sound}, "No space left on device"},
        {"full, a file to repair", StdoutMode::dev_full, {in}, "No space left on device"},
        {"reader quits, sound files", StdoutMode::reader_quits, many_sound, "Broken pipe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolOptions options;
        options.stdout_mode = c.stdout_mode;
        options.timeout = std::chrono::seconds(20);
        std::vector<std::string> args = {"--check"};
        args.insert(args.end(), c.files.begin(), c.files.end());
        const ToolRun run = run_tool(args, options);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "strmfix: standard output: " + c.reason + "\n");
    }
}


// Each case with the input alone and with a second hard link to it: an
// OUT with one link would be replaced, one with more written in place, and
// each way is refused on its own.
TEST_F(CommandLine, SameFileUnderAnyNameIsRefusedAndLeftUntouched) {
    fs::create_symlink(in, dir / "link.gds");
    struct Case {
        std::vector<std::string> args;
        bool stdin_is_in;
        bool stdout_is_in;
        std::string err;
    };
    const Case cases[] = {
        {{in, in}, false, false, "strmfix: " + in + ": is the same file as " + in + "\n"},
        {{in, "./in.gds"}, false, false, "strmfix: ./in.gds: is the same file as " + in + "\n"},
        {{in, dir / "link.gds"}, false, false, "strmfix: " + dir / "link.gds" + ": is the same file as " + in + "\n"},
        {{dir / "link.gds", in}, false, false, "strmfix: " + in + ": is the same file as " + dir / "link.gds" + "\n"},
        {{in, dir / "hard.gds"}, false, false, "strmfix: " + dir / "hard.gds" + ": is the same file as " + in + "\n"},
        {{"-", "-"}, true, true, "strmfix: standard output: is the same file as standard input\n"},
        {{in, "-"}, false, true, "strmfix: standard output: is the same file as " + in + "\n"},
        {{"-", in}, true, false, "strmfix: " + in + ": is the same file as standard input\n"},
    };
    for (const bool second_link : {true, false}) {
        if (second_link) {
            fs::create_hard_link(in, dir / "hard.gds");
        } else {
            fs::remove(dir / "hard.gds");
        }
        std::set<std::string> names = {"in.gds", "link.gds"};
        if (second_link) names.insert("hard.gds");
        for (const Case& c : cases) {
            if (!second_link && c.args[1] == dir / "hard.gds") continue;
            SCOPED_TRACE(c.args[0] + " -> " + c.args[1] + (second_link ? ", a second hard link to IN" : ""));
            ToolOptions options;
            options.cwd = dir.path();
            if (c.stdin_is_in) options.stdin_path = in;
            if (c.stdout_is_in) {
                options.stdout_mode = StdoutMode::path;
                options.stdout_path = in;
            }
            const ToolRun run = run_tool(c.args, options);
            EXPECT_EQ(run.status, 1);
            if (!c.stdout_is_in) {
                EXPECT_EQ(run.out, "");
            }
            EXPECT_EQ(run.err, c.err);
            EXPECT_EQ(read_file(in), defective);
            EXPECT_EQ(names_in(dir.path()), names);
        }
    }
    // Not a regular file: nothing is overwritten while it is read.
    const ToolRun null = run_tool({"/dev/null", "/dev/null"});
    EXPECT_EQ(null.status, 0);
    EXPECT_EQ(null.out, "");
    EXPECT_EQ(null.err, "strmfix: /dev/null: empty, not a GDSII library\n");
}

// ---- Refusals -------------------------------------------------------------

// An IN that cannot be read as a stream is refused before OUT is created or changed.
TEST_F(CommandLine, InputRefusedLeavesOutAsItWas) {
    fs::create_directory(dir / "folder");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string err;
        std::string make; // shell command that makes the input, and the command it needs
        std::string needs;
        Terminal terminal = Terminal::none;
    };
    const Case cases[] = {
        {"missing", {dir / "missing.gds", out}, "strmfix: " + dir / "missing.gds" + ": No such file or directory\n", "", ""},
        {"folder", {dir / "folder", out}, "strmfix: " + dir / "folder" + ": Is a directory\n", "", ""},
        {"under a file", {in + "/x", out}, "strmfix: " + in + "/x: Not a directory\n", "", ""},
        {"dash on a terminal", {"-", out},
         "strmfix: standard input: is a terminal; will not read a stream from it\n", "", "", Terminal::stdin_stream},
        {"/dev/stdin on a terminal", {"/dev/stdin", out},
         "strmfix: /dev/stdin: is a terminal; will not read a stream from it\n", "", "", Terminal::stdin_stream},
        {"zstd", {in + ".zst", out}, "strmfix: " + in + ".zst: zstd data, not a GDSII stream (at byte 0)\n",
         "zstd -q -c " + in + " > " + in + ".zst", "zstd"},
        // pzstd starts its files with a skippable frame, which zstd -d reads.
        {"pzstd", {in + ".pzst", out}, "strmfix: " + in + ".pzst: zstd data, not a GDSII stream (at byte 0)\n",
         "pzstd -q -c " + in + " > " + in + ".pzst", "pzstd"},
        {"xz", {in + ".xz", out}, "strmfix: " + in + ".xz: xz data, not a GDSII stream (at byte 0)\n",
         "xz -c " + in + " > " + in + ".xz", "xz"},
        {"bzip2", {in + ".bz2", out}, "strmfix: " + in + ".bz2: bzip2 data, not a GDSII stream (at byte 0)\n",
         "bzip2 -c " + in + " > " + in + ".bz2", "bzip2"},
    };
    std::vector<std::string> skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.needs.empty() && !have_command(c.needs)) {
            skipped.push_back(c.needs);
            continue;
        }
        if (!c.make.empty()) {
            ASSERT_EQ(shell(c.make).status, 0);
        }
        for (const bool out_exists : {true, false}) {
            SCOPED_TRACE(out_exists ? "OUT exists" : "new OUT");
            if (out_exists) write_file(out, precious); else fs::remove(out);
            const std::set<std::string> before = names_in(dir.path());
            ToolOptions options;
            options.terminal = c.terminal;
            // A tool that waits for a terminal to type a stream must fail, not hang.
            options.timeout = std::chrono::seconds(5);
            const ToolRun run = run_tool(c.args, options);
            EXPECT_FALSE(run.timed_out);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, c.err);
            EXPECT_EQ(names_in(dir.path()), before);
            if (out_exists) {
                EXPECT_EQ(read_file(out), precious);
            }
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << "not installed: " << ::testing::PrintToString(skipped);
}

TEST_F(CommandLine, OutputThatCannotBeWrittenIsReportedBeforeAnyNotice) {
    fs::create_directory(dir / "folder");
    fs::create_symlink("/proc/self/fd/1", dir / "tty.gds.gz");
    struct Case {
        std::string output;
        std::string err;
        Terminal terminal = Terminal::none;
    };
    const Case cases[] = {
        {dir / "missing/out.gds", "strmfix: " + dir / "missing/out.gds" + ": No such file or directory\n"},
        {dir / "folder", "strmfix: " + dir / "folder" + ": Is a directory\n"},
        {"-", "strmfix: standard output: is a terminal; will not write a stream there\n", Terminal::stdout_stream},
        {"/proc/self/fd/1", "strmfix: /proc/self/fd/1: is a terminal; will not write a stream there\n",
         Terminal::stdout_stream},
        {dir / "tty.gds.gz", "strmfix: " + dir / "tty.gds.gz" + ": is a terminal; will not write a stream there\n",
         Terminal::stdout_stream},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        ToolOptions options;
        options.terminal = c.terminal;
        const ToolRun run = run_tool({in, c.output}, options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in.gds", "folder", "tty.gds.gz"}));
    }
}

TEST(FileModes, FilesTheUserMayNotUseAreRefusedAndLeftAlone) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all); // reachable by the unprivileged user
    const std::string readable = dir / "readable.gds";
    const std::string unreadable = dir / "unreadable.gds";
    const std::string read_only = dir / "read-only.gds";
    const std::string writable_dir = dir / "writable";
    const std::string closed_dir = dir / "closed";
    write_file(readable, defective);
    write_file(unreadable, defective);
    write_file(read_only, precious);
    fs::create_directory(writable_dir);
    fs::create_directory(closed_dir);
    const auto read_all = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    fs::permissions(readable, read_all);
    fs::permissions(unreadable, fs::perms::none);
    fs::permissions(read_only, read_all);
    fs::permissions(writable_dir, fs::perms::all);
    fs::permissions(closed_dir, read_all | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);

    struct Case {
        std::string input;
        std::string output;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        // The user can do the job when the modes allow it: the refusals below are the modes'.
        {readable, writable_dir + "/out.gds", 0, "colrow 0 \ncolrow 1 \n", ""},
        {unreadable, writable_dir + "/out.gds", 1, "", "strmfix: " + unreadable + ": Permission denied\n"},
        {readable, read_only, 1, "", "strmfix: " + read_only + ": Permission denied\n"},
        {readable, closed_dir + "/out.gds", 1, "", "strmfix: " + closed_dir + "/out.gds: Permission denied\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " -> " + c.output);
        fs::remove(writable_dir + "/out.gds");
        ToolOptions options;
        options.run_as_user = unprivileged();
        const ToolRun run = run_tool({c.input, c.output}, options);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(read_file(unreadable), defective);
        EXPECT_EQ(read_file(readable), defective);
        EXPECT_EQ(read_file(read_only), precious);
        EXPECT_TRUE(fs::is_empty(closed_dir));
        if (c.status == 0) {
            EXPECT_EQ(read_file(writable_dir + "/out.gds"), repaired);
        } else {
            EXPECT_TRUE(fs::is_empty(writable_dir));
        }
    }
}

// ---- Messages of the walk -------------------------------------------------

// The copy is always written in full, whatever the walk meets; the output
// and the notices come from the model of the walk. The messages and the
// status of these same inputs are the golden case walk-messages.
TEST_F(CommandLine, CopyInFullWhateverTheWalkMeets) {
    struct Case {
        std::string name;
        Bytes input;
    };
    const Case cases[] = {
        {"cut inside a record", without_last(concat({header, boundary, endlib}), 3)},
        {"zero padding only", concat({header, boundary, endlib, zeros(1000)})},
        {"odd zero padding", concat({header, boundary, endlib, zeros(7)})},
        {"length word 0, then data", concat({header, boundary, endlib, zeros(20), {0x01}, zeros(3)})},
        // What follows is not walked: the COLROW after it stays as it was.
        {"length word 0, then a COLROW", concat({header, zeros(2), aref(colrow12(3, 5)), endlib})},
        {"length word 1", concat({header, boundary, {0x00, 0x01, 0x04, 0x00}, aref(colrow12(3, 5))})},
        {"length word 1, then zeros", concat({header, {0x00, 0x01}, zeros(10)})},
        {"counts over 16 bits", concat({header, aref(colrow12(70000, 3)), endlib})},
        // Sound in itself, but no XY follows: taken as 12 bytes.
        {"8-byte COLROW without XY", concat({header, aref_head, sname, colrow8(3, 5), endel, endlib})},
        // Copied as they stand, with a warning that leaves the status as it is.
        {"empty", {}},
        {"zero bytes only", zeros(1000)},
        {"cut where a record ends", without_endlib},
        {"data that frames but is no library", framing_junk},
        {"no HEADER, cut inside a record", concat({boundary, {0x00, 0x08}})},
        {"ENDLIB then zero padding", concat({defective, zeros(5000)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(in, c.input);
        write_file(out, precious);
        const Expected e = expected_run(c.input);
        const ToolRun run = run_tool({in, out});
        EXPECT_EQ(run.out, e.notices);
        EXPECT_EQ(read_file(out), e.output);
    }
}

// Arrays whose counts do not fit one COLROW, in every kind of run: split
// exactly where the steps allow it (status 0, a line saying so), kept in 16
// bits with a warning for 32768 to 65535, cut to 16 bits with status 1 from
// 65536 on; a well-formed COLROW is left alone whatever its counts.
TEST_F(CommandLine, ArraysTooLargeForOneColrowInEveryKindOfRun) {
    const Bytes before = concat({sname, strans, angle});
    const auto library = [&](const Bytes& colrow, const Bytes& xy) {
        return concat({header, boundary, aref_element(before, colrow, xy, concat({propattr, propvalue})), endlib});
    };
    const std::size_t colrow_at = header.size() + boundary.size() + aref_head.size() + before.size();
    const std::string at = " (at byte " + std::to_string(colrow_at) + ")\n";
    // SNAME with no data type, as some writers leave it: no record a split may copy.
    const Bytes sname_no_data = {0x00, 0x06, 0x12, 0x00, 'C', 0};
    const std::string at_2_before = " (at byte " + std::to_string(colrow_at - 2) + ")\n";
    // Whole runs of 32767 both ways: 32 x 33 runs need 1,056 arrays.
    constexpr std::uint32_t runs32 = 32 * 32767, runs33 = 33 * 32767;
    const std::string kept_misread = "; kept in 16 bits, which readers taking the count as signed misread";
    struct Case {
        std::string name;
        std::vector<std::string> options; // before the operands of every run
        Bytes input;
        int status;              // strmfix IN OUT and --in-place
        std::string message;     // on standard error, after "strmfix: IN: "
        std::string check_line;  // after "IN: "
        int check_status;
        std::string in_place_line; // after "IN: " on standard output; empty: none
    };
    const std::string over_16_bits = "1 COLROW record with counts over 16 bits, which the repair cannot keep; the first: ";
    const Case cases[] = {
        {"70000 x 3 split into 3", {}, library(colrow12(70000, 3), xy3(-5, 9, 700000 - 5, 9, -5, 9 + 3 * 40)), 0,
         "COLROW counts 70000 x 3 do not fit in one COLROW (at most 32767 each); the array was written as 3 arrays" + at,
         "1 COLROW record to repair; 1 array too large for one COLROW will be split into 3\n", 1,
         "1 COLROW record repaired; 1 array too large for one COLROW was split into 3\n"},
        {"40000 x 40000 skewed, split into 4", {},
         library(colrow12(40000, 40000), xy3(0, 0, 40000, 80000, -40000, 40000)), 0,
         "COLROW counts 40000 x 40000 do not fit in one COLROW (at most 32767 each); the array was written as 4 arrays" +
             at,
         "1 COLROW record to repair; 1 array too large for one COLROW will be split into 4\n", 1,
         "1 COLROW record repaired; 1 array too large for one COLROW was split into 4\n"},
        {"40000 x 2 inexact, kept in 16 bits", {}, library(colrow12(40000, 2), xy3(0, 0, 40001, 0, 0, 2)), 0,
         "COLROW counts 40000 x 2 are over 32767 and the array is not split: its steps do not divide its span "
         "exactly" + kept_misread + at,
         "1 COLROW record to repair\n", 1, "1 COLROW record repaired\n"},
        // Where the warning starts: 32767 fits a COLROW, 32768 is read as negative.
        {"32767 x 2 inexact, repaired without a word", {}, library(colrow12(32767, 2), xy3(0, 0, 32768, 0, 0, 2)), 0,
         "", "1 COLROW record to repair\n", 1, "1 COLROW record repaired\n"},
        {"32768 x 2 inexact, kept in 16 bits", {}, library(colrow12(32768, 2), xy3(0, 0, 32769, 0, 0, 2)), 0,
         "COLROW counts 32768 x 2 are over 32767 and the array is not split: its steps do not divide its span "
         "exactly" + kept_misread + at,
         "1 COLROW record to repair\n", 1, "1 COLROW record repaired\n"},
        // Pieces below the 32-bit grid: the piece of the second column and row
        // runs would start at x = -3,276,700,000.
        {"40000 x 40000 whose pieces pass -2^31, kept in 16 bits", {},
         library(colrow12(40000, 40000), xy3(0, 0, -2000000000, 0, -2000000000, 40000)), 0,
         "COLROW counts 40000 x 40000 are over 32767 and the array is not split: a coordinate of its pieces would not "
         "fit in 32 bits" + kept_misread + at,
         "1 COLROW record to repair\n", 1, "1 COLROW record repaired\n"},
        {"65536 x 1 inexact, cut to 16 bits", {}, library(colrow12(65536, 1), xy3(0, 0, 65537, 0, 0, 1)), 1,
         "COLROW counts 65536 x 1 do not fit in 16 bits and the array is not split: its steps do not divide its span "
         "exactly; kept 0 x 1" + at,
         over_16_bits + "COLROW counts 65536 x 1 do not fit in 16 bits and the array is not split: its steps do not "
         "divide its span exactly; kept 0 x 1" + at,
         2, ""},
        {"-70000 x 3, a count below 1, cut to 16 bits", {},
         library(colrow12(static_cast<std::uint32_t>(-70000), 3), xy3(0, 0, 70000, 0, 0, 3)), 1,
         "COLROW counts -70000 x 3 do not fit in 16 bits and the array is not split: a count is 0 or below; kept "
         "61072 x 3" + at,
         over_16_bits + "COLROW counts -70000 x 3 do not fit in 16 bits and the array is not split: a count is 0 or "
         "below; kept 61072 x 3" + at,
         2, ""},
        {"70000 x 3 with an SNAME of no data type, cut to 16 bits", {},
         concat({header, boundary,
                 aref_element(concat({sname_no_data, strans, angle}), colrow12(70000, 3), xy3(0, 0, 70000, 0, 0, 3),
                              {}),
                 endlib}),
         1,
         "COLROW counts 70000 x 3 do not fit in 16 bits and the array is not split: its element holds a record that "
         "does not belong in an AREF element; kept 4464 x 3" + at_2_before,
         over_16_bits + "COLROW counts 70000 x 3 do not fit in 16 bits and the array is not split: its element holds "
         "a record that does not belong in an AREF element; kept 4464 x 3" + at_2_before,
         2, ""},
        // The split limit: 1,024 arrays by default, --max-split sets it.
        {"32 x 33 runs over the default limit, cut to 16 bits", {},
         library(colrow12(runs32, runs33), xy3(0, 0, runs32, 0, 0, runs33)), 1,
         "COLROW counts 1048544 x 1081311 do not fit in 16 bits and the array is not split: the split would need 1056 "
         "arrays, over the limit of 1024 (--max-split raises it); kept 65504 x 32735" + at,
         over_16_bits + "COLROW counts 1048544 x 1081311 do not fit in 16 bits and the array is not split: the split "
         "would need 1056 arrays, over the limit of 1024 (--max-split raises it); kept 65504 x 32735" + at,
         2, ""},
        {"32 x 33 runs split into 1056 under --max-split=1056", {"--max-split=1056"},
         library(colrow12(runs32, runs33), xy3(0, 0, runs32, 0, 0, runs33)), 0,
         "COLROW counts 1048544 x 1081311 do not fit in one COLROW (at most 32767 each); the array was written as "
         "1056 arrays" + at,
         "1 COLROW record to repair; 1 array too large for one COLROW will be split into 1056\n", 1,
         "1 COLROW record repaired; 1 array too large for one COLROW was split into 1056\n"},
        {"70000 x 3 at a limit of 3", {"--max-split", "3"},
         library(colrow12(70000, 3), xy3(0, 0, 70000, 0, 0, 3)), 0,
         "COLROW counts 70000 x 3 do not fit in one COLROW (at most 32767 each); the array was written as 3 arrays" + at,
         "1 COLROW record to repair; 1 array too large for one COLROW will be split into 3\n", 1,
         "1 COLROW record repaired; 1 array too large for one COLROW was split into 3\n"},
        {"40000 x 2 over a limit of 1, kept in 16 bits", {"--max-split=1"},
         library(colrow12(40000, 2), xy3(0, 0, 40000, 0, 0, 2)), 1,
         "COLROW counts 40000 x 2 are over 32767 and the array is not split: the split would need 2 arrays, over the "
         "limit of 1 (--max-split raises it)" + kept_misread + at,
         "1 COLROW record not split, over the split limit; the first: COLROW counts 40000 x 2 are over 32767 and the "
         "array is not split: the split would need 2 arrays, over the limit of 1 (--max-split raises it)" +
             kept_misread + at,
         2, ""},
        {"well-formed 40000 x 2 left alone", {}, library(colrow8(40000, 2), xy3(0, 0, 80000, 0, 0, 2)), 0, "",
         "sound; 1 array has COLROW counts over 32767 that readers taking them as signed misread; --split-unsigned "
         "splits it\n",
         0, ""},
    };
    const std::string gz = dir / "in.gds.gz";
    const std::string out_gz = dir / "out.gds.gz";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SplitRules rules;
        if (!c.options.empty()) rules.max_arrays = std::stoull(c.options.back().substr(c.options.back().find('=') + 1));
        const OracleResult want = oracle_walk(c.input, rules);
        const auto with_options = [&](std::vector<std::string> args) {
            args.insert(args.begin(), c.options.begin(), c.options.end());
            return args;
        };
        const std::string notices = notices_for(want.repairs.size());
        const std::string message = c.message.empty() ? "" : "strmfix: " + in + ": " + c.message;
        // Raw and gzip, in and out, on one thread and on two.
        write_file(in, c.input);
        ASSERT_EQ(shell("gzip -c " + in + " > " + gz).status, 0);
        // Two gzip members that meet inside the element, in its COLROW.
        const std::string members = dir / "members.gds.gz";
        const std::string seam = std::to_string(colrow_at + 6);
        ASSERT_EQ(shell("(head -c " + seam + " " + in + " | gzip; tail -c +" + std::to_string(colrow_at + 7) + " " +
                        in + " | gzip -1) > " + members)
                      .status,
                  0);
        struct Run {
            std::vector<std::string> args;
            std::string output;
        };
        for (const Run& r : {Run{{in, out}, out}, Run{{"-T", "2", in, out_gz}, out_gz}, Run{{gz, out}, out},
                             Run{{"-T", "1", gz, out_gz}, out_gz}, Run{{members, out}, out}}) {
            SCOPED_TRACE(r.args.back());
            const ToolRun run = run_tool(with_options(r.args));
            EXPECT_EQ(run.status, c.status);
            EXPECT_EQ(run.out, notices);
            const std::string& input = r.args[r.args.size() - 2];
            const std::string named = input == in ? message : "strmfix: " + input + ": " + c.message;
            EXPECT_EQ(run.err, c.message.empty() ? "" : named);
            const ToolRun written = shell("gzip -dcf " + r.output);
            EXPECT_TRUE(written.out == text_of(want.output));
        }
        // Running the tool again on its own output changes nothing.
        ASSERT_EQ(run_tool(with_options({in, out})).status, c.status);
        const ToolRun again = run_tool(with_options({out, dir / "again.gds"}));
        EXPECT_EQ(again.out, "");
        EXPECT_EQ(read_file(dir / "again.gds"), read_file(out));

        const ToolRun check = run_tool(with_options({"--check", in}));
        EXPECT_EQ(check.status, c.check_status);
        EXPECT_EQ(check.out, in + ": " + c.check_line);

        write_file(in, c.input);
        const ToolRun in_place = run_tool(with_options({"--in-place", in}));
        EXPECT_EQ(in_place.status, c.status);
        EXPECT_EQ(in_place.out, c.in_place_line.empty() ? "" : in + ": " + c.in_place_line);
        // Repaired where it lies, or left as it was when in trouble.
        EXPECT_EQ(read_file(in), c.status == 0 ? want.output : c.input);
    }
}

// Well-formed COLROW records whose counts of 32768 to 65535 readers read
// apart, in copy, --check and --in-place, raw and gzip, with and without
// --split-unsigned: without it nothing changes and --check says how many
// there are that it would split; with it such an array is split as a
// 4-byte count's array is, with a line and no notice. An array that cannot
// be split (its steps inexact, its records before COLROW over 1 MiB) is
// left as it stands with a warning that says why, with the option or
// without. A second --in-place changes nothing.
TEST_F(CommandLine, UnsignedCountsWithAndWithoutSplitUnsigned) {
    const Bytes after = concat({propattr, propvalue});
    // SNAME records of filler, for an element whose COLROW lies past 1 MiB;
    // each within 32,767 bytes, so that no long-record warning joins in.
    Bytes over_a_mebibyte;
    while (over_a_mebibyte.size() <= std::size_t{1} << 20)
        over_a_mebibyte = concat({over_a_mebibyte, word(30004), {0x12, 0x06}, Bytes(30000, 'S')});
    const auto library = [&](const Bytes& colrow, const Bytes& xy, const Bytes& before = sname) {
        return concat({header, boundary, aref_element(before, colrow, xy, after), endlib});
    };
    const auto at_of = [&](const Bytes& before) {
        return " (at byte " + std::to_string(header.size() + boundary.size() + aref_head.size() + before.size()) +
               ")\n";
    };
    const std::string at = at_of(sname);
    struct Case {
        std::string name;
        Bytes input;
        std::string without_check; // --check line without the option, after "IN: "
        std::string message;       // with the option, after "strmfix: IN: "
        std::string check_line;    // with the option
        int check_status;
        std::string in_place_line; // with the option; empty: none, the file unchanged
        bool kept = false;         // the message is told without the option too
        std::size_t colrow_at = header.size() + boundary.size() + aref_head.size() + sname.size();
    };
    const std::string misread = "sound; 1 array has COLROW counts over 32767 that readers taking them as signed "
                                "misread; --split-unsigned splits it\n";
    const Case cases[] = {
        {"40000 x 2 exact, split into 2", library(colrow8(40000, 2), xy3(0, 0, 80000, 0, 0, 6)), misread,
         "COLROW counts 40000 x 2 are over 32767, which readers taking the count as signed misread; the array was "
         "written as 2 arrays" + at,
         "1 array with COLROW counts over 32767 will be split into 2\n", 1,
         "1 array with COLROW counts over 32767 was split into 2\n"},
        {"65535 x 32768 exact, split into 6", library(colrow8(65535, 32768), xy3(0, 0, 65535, 0, 0, 32768)), misread,
         "COLROW counts 65535 x 32768 are over 32767, which readers taking the count as signed misread; the array "
         "was written as 6 arrays" + at,
         "1 array with COLROW counts over 32767 will be split into 6\n", 1,
         "1 array with COLROW counts over 32767 was split into 6\n"},
        {"40000 x 2 inexact, left as it stands", library(colrow8(40000, 2), xy3(0, 0, 40001, 0, 0, 2)), "sound\n",
         "COLROW counts 40000 x 2 are over 32767 and the array is not split: its steps do not divide its span "
         "exactly; left as it stands, which readers taking the count as signed misread" + at,
         "sound\n", 0, "", true},
        {"40000 x 2 exact after 1 MiB before COLROW, left as it stands",
         library(colrow8(40000, 2), xy3(0, 0, 80000, 0, 0, 6), over_a_mebibyte), "sound\n",
         "COLROW counts 40000 x 2 are over 32767 and the array is not split: its element is over 1 MiB; left as it "
         "stands, which readers taking the count as signed misread" + at_of(over_a_mebibyte),
         "sound\n", 0, "", true, header.size() + boundary.size() + aref_head.size() + over_a_mebibyte.size()},
        {"32767 x 2, nothing to split", library(colrow8(32767, 2), xy3(0, 0, 32767, 0, 0, 2)), "sound\n", "",
         "sound\n", 0, ""},
    };
    // A file as a rewrite would change it: its bytes, inode and modification time.
    const auto state_of = [](const std::string& path) {
        struct stat status = {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return std::tuple{read_file(path), status.st_ino, status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
    };
    const std::string gz = dir / "in.gds.gz";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OracleResult want = oracle_walk(c.input, {.split_unsigned = true});
        ASSERT_EQ(oracle_walk(c.input).output, c.input);
        // Raw, gzip, and two gzip members that meet inside the COLROW.
        for (const std::string form : {"raw", "gzip", "members"}) {
            SCOPED_TRACE(form);
            const bool compressed = form != "raw";
            write_file(in, c.input);
            if (form == "gzip") {
                ASSERT_EQ(shell("gzip -c " + in + " > " + gz).status, 0);
            } else if (form == "members") {
                const std::size_t seam = c.colrow_at + 6;
                ASSERT_EQ(shell("(head -c " + std::to_string(seam) + " " + in + " | gzip; tail -c +" +
                                std::to_string(seam + 1) + " " + in + " | gzip -1) > " + gz)
                              .status,
                          0);
            }
            const std::string file = compressed ? gz : in;
            const auto content_of = [&](const std::string& path) { return shell("gzip -dcf " + path).out; };
            // Without the option: byte for byte, and a word from --check.
            const std::string without_message = c.kept ? "strmfix: " + file + ": " + c.message : "";
            ToolRun run = run_tool({file, out});
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, without_message);
            EXPECT_TRUE(read_file(out) == c.input);
            run = run_tool({"--check", file});
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, file + ": " + c.without_check);
            EXPECT_EQ(run.err, without_message);
            // The arrays the option would split are counted; the others
            // are listed with why.
            run = run_tool({"--check", "--report=json", file});
            EXPECT_NE(run.out.find(std::string("\"misread_arrays\":") + (c.message.empty() || c.kept ? "0" : "1")),
                      std::string::npos)
                << run.out;
            EXPECT_NE(run.out.find(std::string("\"not_split_total\":") + (c.kept ? "1" : "0")), std::string::npos)
                << run.out;
            const auto before = state_of(file);
            run = run_tool({"--in-place", file});
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out + run.err, "");
            EXPECT_TRUE(state_of(file) == before);

            // With it.
            run = run_tool({"--split-unsigned", file, out});
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, c.message.empty() ? "" : "strmfix: " + file + ": " + c.message);
            EXPECT_TRUE(read_file(out) == want.output);
            run = run_tool({"--check", "--split-unsigned", file});
            EXPECT_EQ(run.status, c.check_status);
            EXPECT_EQ(run.out, file + ": " + c.check_line);
            // An array left as it stands is listed, and counted in the total.
            run = run_tool({"--check", "--split-unsigned", "--report=json", file});
            EXPECT_NE(run.out.find(std::string("\"not_split_total\":") + (c.kept ? "1" : "0")), std::string::npos)
                << run.out;
            EXPECT_EQ(run.out.find("\"not_split\":[]") == std::string::npos, c.kept) << run.out;
            run = run_tool({"--in-place", "--split-unsigned", file});
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, c.in_place_line.empty() ? "" : file + ": " + c.in_place_line);
            EXPECT_TRUE(content_of(file) == text_of(c.in_place_line.empty() ? c.input : want.output));
            // Once split, nothing is left to split: the same inode, the same time.
            const auto split = state_of(file);
            run = run_tool({"--in-place", "--split-unsigned", file});
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(state_of(file) == split);
        }
    }
}

// A small library with two repairs, one of them lossy, and zero padding: cut
// after every byte, the tool must keep exactly what it read, with the repairs
// that were complete, and tell each cut as the golden case every-cut has it
// written down (the record that was cut, named; the lossy count; what the
// library lacks). One run per cut checks both: the bytes against the model,
// the status and messages against the golden files, which
// `tests/cli-cases/run.py --update` regenerates from every-cut.sh.
TEST(TruncatedInput, EveryCutOfASmallLibrary) {
    const Bytes library = concat({header, boundary, aref(colrow12(3, 5)), aref(colrow12(70000, 2)), endlib, zeros(5)});
    TempDir dir;
    write_file(dir / "library.gds", library);
    std::string transcript_out;
    std::string transcript_err;
    std::size_t cuts_inside_a_record = 0;
    for (std::size_t cut = 0; cut <= library.size(); ++cut) {
        SCOPED_TRACE("cut at byte " + std::to_string(cut));
        const Bytes input(library.begin(), library.begin() + static_cast<std::ptrdiff_t>(cut));
        write_file(dir / "in.gds", input);
        const Expected e = expected_run(input);
        if (oracle_walk(input).end == RunEnd::inside_record) ++cuts_inside_a_record;
        ToolOptions options;
        options.cwd = dir.path();
        const ToolRun run = run_tool({"in.gds", "out.gds"}, options);
        EXPECT_EQ(run.out, e.notices);
        EXPECT_EQ(read_file(dir / "out.gds"), e.output);
        const std::string label = "-- cut at byte " + std::to_string(cut) + "\n";
        transcript_out += label + run.out + "status " + std::to_string(run.status) + "\n";
        transcript_err += label + run.err;
    }
    // Most cuts land inside a record: the model is not agreeing by copying whole records only.
    EXPECT_GT(cuts_inside_a_record, library.size() / 2);
    const std::string golden = std::string(STRMFIX_SOURCE_DIR) + "/tests/cli-cases/every-cut";
    EXPECT_EQ(transcript_out, text_of(read_file(golden + ".stdout.exact")));
    EXPECT_EQ(transcript_err, text_of(read_file(golden + ".stderr.exact")));
}

} // namespace
} // namespace strmfix::testing
