// OUT is replaced only by a complete run: the stream goes to a temporary in
// OUT's folder that is renamed over OUT at the end. These cases stop runs part
// way (signals, failed writes, faulty input) and check OUT and its folder
// afterwards, and that OUT keeps its mode, owner, links and kind.
#include "cli_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace strmfix::testing {
namespace {

// The sanitizers' run-time opens files of its own, which a limit of a few
// descriptors denies it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif

struct stat status_of(const std::string& path) {
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0) ADD_FAILURE() << "cannot stat " << path;
    return st;
}

// Names in a folder that are not hidden: what is left where a hidden
// temporary may stay after SIGKILL.
std::set<std::string> visible_names_in(const fs::path& folder) {
    std::set<std::string> names = names_in(folder);
    std::erase_if(names, [](const std::string& name) { return name.starts_with("."); });
    return names;
}

class SafeOutput : public ::testing::Test {
protected:
    void SetUp() override { ignore_sigpipe(); }

    TempDir dir;       // OUT's folder, which must hold nothing else afterwards
    TempDir elsewhere; // the input
    const std::string out = dir / "out.gds";
    // Large enough that the tool writes blocks well before the input ends.
    const Bytes input = many_arefs(20000, true);
    const Bytes output = many_arefs(20000, false);
};

// The input comes through a FIFO: half of it, then a look at OUT while the
// tool waits for the rest, then a signal (or the rest). Every signal whose
// default action ends the process removes the temporary, an unnamed one or,
// where O_TMPFILE is refused, one under a hidden name.
TEST_F(SafeOutput, StoppedBySignalLeavesOutAsItWas) {
    const std::string fifo = elsewhere / "in.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        int signal; // 0: the rest is fed and the run completes
        bool out_exists;
        bool no_o_tmpfile = false;
    };
    const Case cases[] = {{SIGINT, true}, {SIGINT, false}, {SIGTERM, true}, {SIGTERM, false},
                          {SIGHUP, true}, {SIGHUP, false}, {SIGKILL, true}, {0, true}, {0, false},
                          {SIGINT, true, true}, {SIGINT, false, true}, {SIGTERM, true, true}, {SIGHUP, false, true},
                          {SIGQUIT, true, true}, {SIGUSR1, true, true}, {SIGUSR2, false, true},
                          {SIGALRM, true, true}, {SIGXCPU, false, true}, {SIGRTMIN, true, true},
                          {0, true, true}, {0, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.signal ? strsignal(c.signal) : "no signal") +
                     (c.out_exists ? ", OUT exists" : ", new OUT") + (c.no_o_tmpfile ? ", no O_TMPFILE" : ""));
        if (c.out_exists) write_file(out, precious); else fs::remove(out);
        const std::set<std::string> before = names_in(dir.path());
        std::optional<Bytes> out_while_running;
        bool out_there_while_running = false;
        bool hidden_temporary_while_running = false;
        ToolOptions options;
        options.timeout = std::chrono::seconds(20);
        // A core dump of SIGQUIT or SIGXCPU lands away from OUT's folder.
        options.cwd = elsewhere.path();
        if (c.no_o_tmpfile) options.environment = without_o_tmpfile();
        options.during = [&](pid_t pid) {
            const int fd = open_fifo_for_writing(fifo);
            if (fd < 0) return;
            const std::size_t half = input.size() / 2;
            if (::write(fd, input.data(), half) == static_cast<ssize_t>(half)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                out_there_while_running = fs::exists(out);
                if (out_there_while_running) out_while_running = read_file(out);
                hidden_temporary_while_running = names_in(dir.path()).size() > before.size();
                if (c.signal != 0) {
                    ::kill(pid, c.signal);
                } else {
                    (void)!::write(fd, input.data() + half, input.size() - half);
                }
            }
            ::close(fd);
        };
        const ToolRun run = run_tool({fifo, out}, options);
        EXPECT_FALSE(run.timed_out);
        // OUT as it was, while the run waits for the rest of its input.
        EXPECT_EQ(out_there_while_running, c.out_exists);
        // Without O_TMPFILE, a named temporary is there to be removed.
        if (c.no_o_tmpfile) {
            EXPECT_TRUE(hidden_temporary_while_running);
        }
        if (c.out_exists) {
            EXPECT_EQ(out_while_running, precious);
        }
        if (c.signal == 0) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "");
            EXPECT_TRUE(read_file(out) == output);
            EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.gds"});
            continue;
        }
        // Dead of the signal itself, as the shell must see it.
        EXPECT_EQ(run.signal, c.signal);
        EXPECT_EQ(run.status, 128 + c.signal);
        EXPECT_EQ(run.err, "");
        if (c.out_exists) {
            EXPECT_EQ(read_file(out), precious);
        } else {
            EXPECT_FALSE(fs::exists(out));
        }
        // SIGKILL cannot be caught: a hidden temporary may remain where O_TMPFILE is missing.
        EXPECT_EQ(c.signal == SIGKILL ? visible_names_in(dir.path()) : names_in(dir.path()), before);
    }
}

// A write that fails (EFBIG past RLIMIT_FSIZE, ENOSPC on /dev/full) ends the
// run: the temporary is gone, also one made under a hidden name where
// O_TMPFILE is refused, and an existing OUT keeps its bytes, also one with a
// second hard link, which is written in place.
TEST_F(SafeOutput, FailedWriteKeepsOldOut) {
    write_file(elsewhere / "in.gds", input);
    struct Case {
        std::string output;
        std::string err;
        bool hard_linked = false;
        bool no_o_tmpfile = false;
    };
    const Case cases[] = {
        {out, "strmfix: " + out + ": File too large\n"},
        {dir / "out.gds.gz", "strmfix: " + dir / "out.gds.gz" + ": File too large\n"},
        {out, "strmfix: " + out + ": File too large\n", false, true},
        {dir / "out.gds.gz", "strmfix: " + dir / "out.gds.gz" + ": File too large\n", false, true},
        {out, "strmfix: " + out + ": File too large\n", true},
        {dir / "out.gds.gz", "strmfix: " + dir / "out.gds.gz" + ": File too large\n", true},
        {"/dev/full", "strmfix: /dev/full: No space left on device\n"},
    };
    for (const Case& c : cases) {
        for (const bool out_exists : {true, false}) {
            if (c.hard_linked && !out_exists) continue;
            SCOPED_TRACE(c.output +
                         (c.hard_linked ? ", OUT with a second hard link"
                          : out_exists  ? ", OUT exists"
                                        : ", new OUT") +
                         (c.no_o_tmpfile ? ", no O_TMPFILE" : ""));
            const bool in_dir = c.output.starts_with(dir.path().string());
            fs::remove(dir / "link.gds");
            if (in_dir) {
                if (out_exists) write_file(c.output, precious); else fs::remove(c.output);
                if (c.hard_linked) fs::create_hard_link(c.output, dir / "link.gds");
            }
            const std::set<std::string> before = names_in(dir.path());
            ToolOptions options;
            options.stdout_mode = StdoutMode::pipe; // the notices are not limited
            options.file_size_limit = 1024;         // the gzip form of the input is some KiB
            if (c.no_o_tmpfile) options.environment = without_o_tmpfile();
            const ToolRun run = run_tool({elsewhere / "in.gds", c.output}, options);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, c.err);
            // No notice for a repair that never reached OUT.
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(names_in(dir.path()), before);
            if (in_dir && out_exists) {
                EXPECT_EQ(read_file(c.output), precious);
            }
        }
    }
    fs::remove(dir / "link.gds");
}

// A disk that fills up part-way, on a small ext4 file system mounted from a
// loop device (as root): an existing OUT, one with a second hard link
// (written in place) and a new one in an append-only folder are left as
// they were, with nothing beside them. An OUT with a second hard link whose
// new content fits where its old content lies is repaired all the same: its
// staging file moves to $TMPDIR once there is no room beside OUT.
TEST_F(SafeOutput, FullDiskKeepsOldOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small ext4 file system";
    const std::string image = elsewhere / "small.ext4", mounted = elsewhere / "small";
    fs::create_directory(mounted);
    if (shell("truncate -s 4M " + image + " && mkfs.ext4 -q -F " + image + " && mount -o loop " + image + " " +
              mounted)
            .status != 0)
        GTEST_SKIP() << "cannot mount a loop device here (mkfs.ext4 from e2fsprogs, loop devices)";
    struct Unmount {
        std::string path;
        ~Unmount() { shell("umount " + path); }
    } unmount{mounted};
    // More than the 2.5 MB the file system has free.
    const std::string in = elsewhere / "in.gds";
    ASSERT_NO_FATAL_FAILURE(generate_layout({.defective = in, .seed = 6, .size = "3M", .aref_every = 50}));
    // Less than OUT below holds, more than is left beside it.
    const std::string smaller = elsewhere / "smaller.gds", smaller_sound = elsewhere / "smaller-sound.gds";
    ASSERT_NO_FATAL_FAILURE(
        generate_layout({.sound = smaller_sound, .defective = smaller, .seed = 7, .size = "1500K", .aref_every = 50}));
    const std::string out = mounted + "/out.gds", link = mounted + "/link.gds";
    const std::string append_only = mounted + "/append-only", out_append_only = append_only + "/out.gds";
    struct Case {
        std::string name;
        std::function<bool()> setup; // false: the system here cannot hold the case
        std::string output;
        std::function<void()> check;
        std::string input = {}; // the 3 MB one when empty
        bool fits = false;      // the run succeeds
    };
    const Case cases[] = {
        {"existing OUT", [&] { write_file(out, precious); return true; }, out,
         [&] {
             EXPECT_EQ(read_file(out), precious);
             EXPECT_EQ(names_in(mounted), (std::set<std::string>{"lost+found", "out.gds"}));
         }},
        {"OUT with a second hard link",
         [&] {
             write_file(out, precious);
             fs::create_hard_link(out, link);
             return true;
         },
         out,
         [&] {
             EXPECT_EQ(read_file(link), precious);
             EXPECT_EQ(names_in(mounted), (std::set<std::string>{"link.gds", "lost+found", "out.gds"}));
         }},
        {"OUT with a second hard link, its new content fitting where it lies",
         [&] {
             write_file(out, Bytes(2200 * 1024, 0x5a));
             fs::create_hard_link(out, link);
             return true;
         },
         out,
         [&] {
             EXPECT_TRUE(read_file(link) == read_file(smaller_sound));
             EXPECT_EQ(names_in(mounted), (std::set<std::string>{"link.gds", "lost+found", "out.gds"}));
         },
         smaller, true},
        {"new OUT in an append-only folder",
         [&] {
             fs::create_directory(append_only);
             return shell("chattr +a " + append_only).status == 0;
         },
         out_append_only,
         [&] {
             EXPECT_EQ(shell("chattr -a " + append_only).status, 0);
             EXPECT_TRUE(fs::is_empty(append_only));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(mounted)) {
            if (entry.path().filename() != "lost+found") fs::remove_all(entry.path());
        }
        ASSERT_TRUE(c.setup());
        ToolOptions options;
        options.stdout_mode = StdoutMode::pipe;
        const ToolRun run = run_tool({c.input.empty() ? in : c.input, c.output}, options);
        if (c.fits) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(run.err.ends_with("strmfix: " + c.output + ": No space left on device\n")) << run.err;
        }
        c.check();
    }
}

// Input cut short part way: what was read is still put in place. (gzip data
// known wrong puts nothing in place: flow_test's compressed-input table.)
TEST_F(SafeOutput, FaultyInputStillPutsWhatWasReadInPlace) {
    const std::string raw = elsewhere / "in.gds";
    const std::string gz = elsewhere / "in.gds.gz";
    write_file(raw, input);
    ASSERT_EQ(shell("gzip -c " + raw + " > " + gz).status, 0);
    const Bytes gz_bytes = read_file(gz);
    struct Case {
        std::string name;
        Bytes bytes;
        std::string path;
        std::string message_start;
        bool whole; // all of the stream was read before the fault showed
    };
    const Case cases[] = {
        {"cut inside a record", without_last(input, 5), raw, "input ends at byte ", false},
        {"gzip cut short", without_last(gz_bytes, gz_bytes.size() / 2), gz, "gzip stream ends early", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(c.path, c.bytes);
        write_file(out, precious);
        const ToolRun run = run_tool({c.path, out});
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.err.starts_with("strmfix: " + c.path + ": " + c.message_start)) << run.err;
        const Bytes written = read_file(out);
        EXPECT_GT(written.size(), precious.size());
        EXPECT_TRUE(starts_with(output, written));
        EXPECT_EQ(written.size() == output.size(), c.whole);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.gds"});
    }
}

// A new OUT gets the input's permission bits less the umask, as cp gives
// them; an existing OUT keeps its mode, owner and group, also in a setgid
// folder, whose group a new file would get.
TEST_F(SafeOutput, ModeAndOwner) {
    const std::string in = elsewhere / "in.gds";
    write_file(in, defective);
    const bool root = ::geteuid() == 0;
    struct Case {
        std::string name;
        mode_t input_mode;
        mode_t umask;
        std::optional<mode_t> existing_mode;
        bool owned_by_nobody; // the existing OUT, as root
        bool from_pipe;
        mode_t expected;
        bool setgid_folder = false; // OUT's folder setgid, of group nobody (as root)
    };
    const Case cases[] = {
        {"new, private input", 0600, 022, {}, false, false, 0600},
        {"new, umask 077", 0644, 077, {}, false, false, 0600},
        {"new, group-writable input, umask 002", 0664, 002, {}, false, false, 0664},
        {"new, executable input", 0750, 022, {}, false, false, 0750},
        {"new, from a pipe", 0600, 022, {}, false, true, 0644},
        {"new, from a pipe, umask 027", 0600, 027, {}, false, true, 0640},
        {"existing 0640", 0644, 022, 0640, false, false, 0640},
        {"existing 0604, umask 077", 0644, 077, 0604, false, false, 0604},
        {"existing, owned by nobody", 0644, 022, 0640, true, false, 0640},
        {"existing 0640, in a setgid folder of another group", 0644, 022, 0640, false, false, 0640, true},
        {"existing 2750, in a setgid folder of another group", 0644, 022, 02750, false, false, 02750, true},
    };
    const struct stat folder = status_of(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.owned_by_nobody || c.setgid_folder) && !root) continue;
        ASSERT_EQ(::chown(dir.path().c_str(), folder.st_uid, folder.st_gid), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), folder.st_mode & 07777), 0);
        ::chmod(in.c_str(), c.input_mode);
        fs::remove(out);
        if (c.existing_mode) {
            write_file(out, precious);
            ::chmod(out.c_str(), *c.existing_mode);
            if (c.owned_by_nobody) {
                ASSERT_EQ(::chown(out.c_str(), nobody, nobody), 0);
            }
        }
        if (c.setgid_folder) {
            ASSERT_EQ(::chown(dir.path().c_str(), folder.st_uid, nobody), 0);
            ASSERT_EQ(::chmod(dir.path().c_str(), 02775), 0);
        }
        struct stat before = {};
        if (c.existing_mode) before = status_of(out);
        ToolOptions options;
        options.umask = c.umask;
        int feed[2] = {-1, -1};
        if (c.from_pipe) {
            ASSERT_EQ(::pipe(feed), 0);
            ASSERT_EQ(::write(feed[1], defective.data(), defective.size()), static_cast<ssize_t>(defective.size()));
            ::close(feed[1]);
            options.stdin_fd = feed[0];
        }
        const ToolRun run = run_tool({c.from_pipe ? "-" : in, out}, options);
        if (c.from_pipe) ::close(feed[0]);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file(out), repaired);
        const struct stat after = status_of(out);
        EXPECT_EQ(after.st_mode & 07777, c.expected) << std::oct << (after.st_mode & 07777);
        if (c.existing_mode) {
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
        } else {
            EXPECT_EQ(after.st_uid, ::geteuid());
        }
        if (c.owned_by_nobody) {
            EXPECT_EQ(after.st_uid, nobody);
            EXPECT_EQ(after.st_gid, nobody);
        }
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.gds"});
    }
    ::chown(dir.path().c_str(), folder.st_uid, folder.st_gid);
    ::chmod(dir.path().c_str(), folder.st_mode & 07777);
}

// Links and files that are not regular: what OUT names keeps being what it was.
TEST_F(SafeOutput, LinksFoldersAndOtherKindsOfOut) {
    const std::string in = elsewhere / "in.gds";
    write_file(in, defective);
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(elsewhere.path(), fs::perms::all);
    fs::permissions(in, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string output;
        int status;
        std::string err;
        std::function<void()> check; // the files afterwards
        std::optional<unsigned> user = {};
    };
    ino_t inode = 0;
    const auto inode_of = [](const std::string& path) { return status_of(path).st_ino; };
    const Case cases[] = {
        {"symbolic link to a file",
         [&] {
             fs::create_directory(dir / "sub");
             write_file(dir / "sub/target.gds", precious);
             fs::create_symlink("sub/target.gds", out);
         },
         out, 0, "",
         [&] {
             EXPECT_TRUE(fs::is_symlink(out));
             EXPECT_EQ(fs::read_symlink(out), "sub/target.gds");
             EXPECT_EQ(read_file(dir / "sub/target.gds"), repaired);
             // The temporary belongs to the target's folder, and is gone.
             EXPECT_EQ(names_in(dir / "sub"), std::set<std::string>{"target.gds"});
             EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"out.gds", "sub"}));
         }},
        {"dangling symbolic link",
         [&] { fs::create_symlink("missing.gds", out); },
         out, 1, "strmfix: " + out + ": not writing through dangling symbolic link\n",
         [&] {
             EXPECT_TRUE(fs::is_symlink(out));
             EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.gds"});
         }},
        {"second hard link",
         [&] {
             write_file(out, precious);
             fs::create_hard_link(out, dir / "other.gds");
             inode = inode_of(out);
         },
         out, 0, "",
         [&] {
             EXPECT_EQ(inode_of(out), inode);
             EXPECT_EQ(read_file(dir / "other.gds"), repaired);
             EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"out.gds", "other.gds"}));
         }},
        {"read-only folder, writable OUT",
         [&] {
             write_file(out, precious);
             fs::permissions(out, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                      ~fs::perms::others_exec);
             inode = inode_of(out);
             fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
         },
         out, 0, "",
         [&] {
             EXPECT_EQ(inode_of(out), inode);
             EXPECT_EQ(read_file(out), repaired);
             EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.gds"});
             fs::permissions(dir.path(), fs::perms::all);
         },
         unprivileged()},
        {"/dev/null", [] {}, "/dev/null", 0, "",
         [&] { EXPECT_TRUE(fs::is_empty(dir.path())); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
        c.setup();
        ToolOptions options;
        options.run_as_user = c.user;
        const ToolRun run = run_tool({in, c.output}, options);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.status == 0 ? notices_for(2) : "");
        EXPECT_EQ(run.err, c.err);
        c.check();
    }
}

// What the file system may hold at OUT: more names for it, a mount on it,
// access beyond its mode, names at the length limit, no /proc. OUT ends as a
// complete run leaves it, or exactly as it was; nothing else is left.
TEST_F(SafeOutput, WhateverTheFileSystemHolds) {
    fs::permissions(elsewhere.path(), fs::perms::all);
    const std::string in = elsewhere / "in.gds";
    write_file(in, defective);
    fs::permissions(in, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string zst = elsewhere / "in.zst", xz = elsewhere / "in.xz", empty = elsewhere / "empty.gds";
    ASSERT_EQ(shell("zstd -q -c " + in + " > " + zst + " && xz -c " + in + " > " + xz).status, 0);
    fs::permissions(xz, fs::perms::all);
    write_file(empty, {});
    const std::string keep = dir / "keep.gds", gz_out = dir / "out.gds.gz", src = dir / "src.gds";
    const std::string long_name = std::string(251, 'n') + ".gds";
    const std::string longish_name = std::string(246, 'n') + ".gds";
    const bool root = ::geteuid() == 0;
    const bool namespaces = root && shell("unshare -m true").status == 0;
    const auto restore_folder = [&] { fs::permissions(dir.path(), fs::perms::all); };
    // OUT at the end of a path of 4,094 bytes, the longest a path may be.
    const std::string deep_out = longest_path(dir / "deep", 'o');
    const std::string deep = fs::path(deep_out).parent_path(), deep_name = fs::path(deep_out).filename();
    const auto repaired_alone_at_the_deep_path = [&] {
        EXPECT_EQ(read_file(deep_out), repaired);
        EXPECT_EQ(names_in(deep), std::set<std::string>{deep_name});
    };
    // A folder that is append-only (chattr +a, as root on ext4): names may
    // be added there, never removed or renamed over.
    const std::string append_only = dir / "append-only", append_only_out = append_only + "/out.gds";
    const auto make_append_only = [&](bool with_out) {
        fs::create_directory(append_only);
        if (with_out) write_file(append_only_out, precious);
        return root && shell("chattr +a " + append_only + " 2>/dev/null").status == 0;
    };
    const auto after_append_only = [&](const Bytes& expected) {
        return [&, expected] {
            ASSERT_EQ(shell("chattr -a " + append_only).status, 0);
            EXPECT_EQ(read_file(append_only_out), expected);
            EXPECT_EQ(names_in(append_only), std::set<std::string>{"out.gds"});
        };
    };
    ino_t inode = 0;
    struct Case {
        std::string name;
        std::function<bool()> setup; // false: the system here cannot hold the case
        std::string input, output;
        int status;
        std::string err;
        std::function<void()> check;
        std::function<std::string(const std::string&)> wrap = {}; // a shell command around the tool's
        std::optional<unsigned> user = {};
        StdoutMode stdout_mode = StdoutMode::file;
        bool needs_namespaces = false;
    };
    const auto precious_at = [&](const std::string& path) {
        return [&, path] {
            write_file(path, precious);
            return true;
        };
    };
    const auto still_precious = [&](std::vector<std::string> paths) {
        return [&, paths] {
            for (const std::string& path : paths) EXPECT_EQ(read_file(path), precious) << path;
        };
    };
    ExtraAccess granted;
    const Case cases[] = {
        {"zstd input, OUT with a second hard link",
         [&] { write_file(out, precious); fs::create_hard_link(out, keep); return true; },
         zst, out, 1, "strmfix: " + zst + ": zstd data, not a GDSII stream (at byte 0)\n", still_precious({out, keep})},
        {"zstd input, .gz OUT with a second hard link",
         [&] { write_file(gz_out, precious); fs::create_hard_link(gz_out, keep); return true; },
         zst, gz_out, 1, "strmfix: " + zst + ": zstd data, not a GDSII stream (at byte 0)\n",
         still_precious({gz_out, keep})},
        {"xz input, writable OUT in a read-only folder",
         [&] {
             write_file(out, precious);
             fs::permissions(out, fs::perms::all);
             fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
             return true;
         },
         xz, out, 1, "strmfix: " + xz + ": xz data, not a GDSII stream (at byte 0)\n",
         [&] { restore_folder(); EXPECT_EQ(read_file(out), precious); }, {}, unprivileged()},
        {"empty input, OUT with a second hard link",
         [&] { write_file(out, precious); fs::create_hard_link(out, keep); return true; },
         empty, out, 0, "strmfix: " + empty + ": empty, not a GDSII library\n",
         [&] { EXPECT_EQ(read_file(keep), Bytes{}); }},
        {"existing OUT at the end of a path of 4,094 bytes",
         [&] {
             fs::create_directories(deep);
             write_file(deep_out, precious);
             return true;
         },
         in, deep_out, 0, "",
         repaired_alone_at_the_deep_path},
        {"new OUT at the end of a path of 4,094 bytes",
         [&] {
             fs::create_directories(deep);
             return true;
         },
         in, deep_out, 0, "",
         repaired_alone_at_the_deep_path},
        {"OUT in an append-only folder",
         [&] {
             const bool made = make_append_only(true);
             inode = status_of(append_only_out).st_ino;
             return made;
         },
         in, append_only_out, 0, "",
         [&] {
             after_append_only(repaired)();
             EXPECT_EQ(status_of(append_only_out).st_ino, inode);
         }},
        {"new OUT in an append-only folder", [&] { return make_append_only(false); }, in, append_only_out, 0, "",
         [&] {
             after_append_only(repaired)();
             // The input's bits less the umask, as for any new OUT.
             const mode_t mask = ::umask(0);
             ::umask(mask);
             EXPECT_EQ(status_of(append_only_out).st_mode & 07777, 0444u & ~mask);
         }},
        {"xz input, OUT in an append-only folder", [&] { return make_append_only(true); }, xz, append_only_out, 1,
         "strmfix: " + xz + ": xz data, not a GDSII stream (at byte 0)\n", after_append_only(precious)},
        {"new OUT named with 255 bytes", [] { return true; }, in, dir / long_name, 0, "",
         [&] {
             EXPECT_EQ(read_file(dir / long_name), repaired);
             EXPECT_EQ(names_in(dir.path()), std::set<std::string>{long_name});
         }},
        {"existing OUT named with 250 bytes", precious_at(dir / longish_name), in, dir / longish_name, 0, "",
         [&] {
             EXPECT_EQ(read_file(dir / longish_name), repaired);
             EXPECT_EQ(names_in(dir.path()), std::set<std::string>{longish_name});
         }},
        {"OUT a link to a .gz file",
         [&] {
             write_file(dir / "real.gds.gz", precious);
             fs::create_symlink("real.gds.gz", out);
             return true;
         },
         in, out, 0, "",
         [&] {
             const ToolRun unpacked = shell("gzip -dc < " + dir / "real.gds.gz");
             EXPECT_EQ(unpacked.status, 0) << unpacked.err;
             EXPECT_EQ(unpacked.out, text_of(repaired));
         }},
        {"OUT with an access control list and a user attribute",
         [&] {
             write_file(out, precious);
             ::chmod(out.c_str(), 0664);
             if (!give_extra_access(out)) return false;
             granted = extra_access_of(out);
             return true;
         },
         in, out, 0, "",
         [&] {
             EXPECT_EQ(read_file(out), repaired);
             EXPECT_EQ(extra_access_of(out), granted);
             EXPECT_EQ(extra_access_of(out).acl, shared_acl);
             EXPECT_EQ(status_of(out).st_mode & 07777, 0664u);
         }},
        // Descriptors 0 to 2, the input, the output: none left for the
        // writer's own, which fails before OUT is touched.
        {"a limit of 5 descriptors, existing OUT",
         [&] { write_file(out, precious); return !sanitized_build; }, in, out, 1,
         "strmfix: " + out + ": Too many open files\n",
         [&] {
             EXPECT_EQ(read_file(out), precious);
             EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.gds"});
         },
         [](const std::string& tool) { return "ulimit -n 5 && exec " + tool; }},
        {"a limit of 5 descriptors, OUT with a second hard link",
         [&] { write_file(out, precious); fs::create_hard_link(out, keep); return !sanitized_build; }, in, out, 1,
         "strmfix: " + out + ": Too many open files\n", still_precious({out, keep}),
         [](const std::string& tool) { return "ulimit -n 5 && exec " + tool; }},
        // Set on the replacement after its last write, which would clear them.
        {"OUT with file capabilities and root's attributes",
         [&] { write_file(out, precious); return give_capability(out) && give_root_attributes(out); },
         in, out, 0, "",
         [&] {
             EXPECT_EQ(read_file(out), repaired);
             EXPECT_EQ(shell("getcap " + out).out, out + " cap_net_raw=ep\n");
             EXPECT_EQ(attribute_of(out, "security.test"), "label");
             EXPECT_EQ(attribute_of(out, "trusted.test"), "kept");
         }},
        {"OUT set-user-ID and set-group-ID, the user's own",
         [&] {
             if (!root) return false;
             write_file(out, precious);
             return ::chown(out.c_str(), nobody, nobody) == 0 && ::chmod(out.c_str(), 06755) == 0;
         },
         in, out, 0, "",
         [&] {
             EXPECT_EQ(read_file(out), repaired);
             EXPECT_EQ(status_of(out).st_mode & 07777, 06755u) << std::oct << (status_of(out).st_mode & 07777);
         },
         {}, nobody},
        {"/dev/stdout with standard output closed", [] { return true; }, in, "/dev/stdout", 1,
         "strmfix: /dev/stdout: Bad file descriptor\n", [&] { EXPECT_TRUE(fs::is_empty(dir.path())); }, {}, {},
         StdoutMode::closed},
        {"OUT a bind-mounted file", [&] { write_file(src, precious); write_file(out, {}); return true; }, in, out,
         0, "", [&] { EXPECT_EQ(read_file(src), repaired); },
         [&](const std::string& tool) { return "unshare -m sh -c 'mount --bind " + src + " " + out + " && exec " + tool + "'"; },
         {}, StdoutMode::file, true},
        {"no /proc/self/fd", [] { return true; }, in, out, 0, "",
         [&] {
             EXPECT_EQ(read_file(out), repaired);
             EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.gds"});
         },
         // The tool's own /proc/PID/fd hidden under an empty file system (the
         // shell's pid is the tool's after exec); the rest of /proc stays for
         // the sanitizers, which read their options and threads there.
         [&](const std::string& tool) {
             return "unshare -m sh -c 'mount -t tmpfs none /proc/$$/fd && exec " + tool + "'";
         },
         {},
         StdoutMode::file, true},
    };
    std::vector<std::string> skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restore_folder();
        for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
        if ((c.needs_namespaces && !namespaces) || !c.setup()) {
            skipped.push_back(c.name);
            continue;
        }
        ToolOptions options;
        options.run_as_user = c.user;
        options.stdout_mode = c.stdout_mode;
        options.timeout = std::chrono::seconds(60);
        const ToolRun run = c.wrap ? shell(c.wrap(strmfix_program() + " " + c.input + " " + c.output), options)
                                   : run_tool({c.input, c.output}, options);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        if (c.stdout_mode == StdoutMode::file) {
            EXPECT_EQ(run.out, c.status == 0 && c.input == in ? notices_for(2) : "");
        }
        c.check();
    }
    restore_folder();
    if (!skipped.empty()) {
        std::string names;
        for (const std::string& name : skipped) names += "; " + name;
        GTEST_SKIP() << "needs root (with mount namespaces, chattr, setcap from libcap2-bin), a file system with ACLs "
                         "and user, security and trusted attributes, or a build without sanitizers (descriptor limits)"
                      << names;
    }
}

// Whether strace may trace the tool here (ptrace allowed) and inject delays.
bool strace_works() {
    return have_command("strace") && shell("strace -qq -o /dev/null -e inject=getpid:delay_exit=1 true").status == 0;
}

// The children of the process `pid`: the tool that strace started.
std::vector<pid_t> children_of(pid_t pid) {
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child = 0; list >> child;) children.push_back(child);
    return children;
}

// A stop signal that comes while OUT takes its name (the rename, or the
// link that names a new OUT, held back by strace for a second) ends the run with OUT in place and everything
// about it told: its notices, or its line with --in-place. Files repaired
// in place together are renamed and told together; with a backup suffix
// one by one, and the next file is left as it was.
TEST_F(SafeOutput, StopAtTheRenameTellsAllThatIsInPlace) {
    if (!strace_works()) GTEST_SKIP() << "needs strace, allowed to trace (ptrace) and inject delays";
    const std::string in = elsewhere / "in.gds", second = dir / "second.gds";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool out_exists;
        std::string told;
        Bytes second_after = defective;
    };
    const std::string out_line = out + ": 2 COLROW records repaired\n";
    const Case cases[] = {
        {"copy over an existing OUT", {in, out}, true, notices_for(2)},
        {"copy to a new OUT", {in, out}, false, notices_for(2)},
        {"--in-place, two files", {"-i", out, second}, true, out_line + second + ": 2 COLROW records repaired\n",
         repaired},
        {"--in-place with a backup suffix, two files", {"-i", "--suffix=.orig", out, second}, true, out_line},
    };
    for (const Case& c : cases) {
        for (const int signal : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(c.name + ", " + strsignal(signal));
            write_file(in, defective);
            write_file(second, defective);
            fs::remove(out + ".orig");
            if (c.out_exists) write_file(out, c.args[0] == "-i" ? defective : precious); else fs::remove(out);
            ToolOptions options;
            options.timeout = std::chrono::seconds(30);
            bool signalled = false;
            options.during = [&](pid_t strace) {
                // Once OUT holds the repair, the rename is made and held.
                for (int i = 0; i < 20000 && !signalled; ++i) {
                    std::error_code error;
                    if (fs::exists(out, error) && read_file(out) == repaired) {
                        for (const pid_t tool : children_of(strace)) signalled = ::kill(tool, signal) == 0;
                    }
                    ::usleep(100);
                }
            };
            std::string command = "exec strace -qq -o /dev/null -E ASAN_OPTIONS=detect_leaks=0 -e trace=rename,renameat,renameat2,link,linkat "
                                  "-e inject=rename,renameat,renameat2,link,linkat:delay_exit=1000000 " + strmfix_program();
            for (const std::string& arg : c.args) command += " " + arg;
            const ToolRun run = shell(command, options);
            ASSERT_TRUE(signalled);
            EXPECT_EQ(run.status, 128 + signal) << run.err;
            EXPECT_EQ(read_file(out), repaired);
            EXPECT_EQ(run.out, c.told);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(read_file(second), c.second_after);
            fs::remove(out + ".orig");
        }
    }
}

// A file that replaces another reaches the disk before its name does, and
// the folder's new entry after the rename: the syncs around the renames,
// in order, as strace sees them, and the lines on standard output after
// them. A new OUT replaces nothing and needs none, and takes its name in
// one step (linkat), never under a hidden one first; many files repaired in
// place are each synced, never with a sync of their whole file system, and
// each is given its hidden name just before its rename. An OUT written in
// place (another hard link) is synced after its last write.
TEST_F(SafeOutput, ReplacementReachesTheDiskBeforeItsName) {
    if (!strace_works()) GTEST_SKIP() << "needs strace, allowed to trace (ptrace)";
    const std::string in = elsewhere / "in.gds", b = dir / "b.gds", c_file = dir / "c.gds";
    const std::string trace = elsewhere / "trace";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool out_exists;
        std::vector<std::string> calls;
        bool hard_linked = false;
    };
    const Case cases[] = {
        {"copy over an existing OUT", {in, out}, true, {"fsync", "linkat", "rename", "fsync", "write"}},
        {"copy to a new OUT", {in, out}, false, {"linkat", "write"}},
        {"copy over an OUT with another hard link", {in, out}, true, {"ftruncate", "fdatasync", "write"}, true},
        {"--in-place, one file", {"-i", out}, true, {"fsync", "linkat", "rename", "fsync", "write"}},
        {"--in-place, three files", {"-i", out, b, c_file}, true,
         {"fsync", "fsync", "fsync", "linkat", "rename", "linkat", "rename", "linkat", "rename", "fsync", "write"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(in, defective);
        for (const std::string& file : {b, c_file}) write_file(file, defective);
        fs::remove(dir / "link.gds");
        if (c.out_exists) write_file(out, c.args[0] == "-i" ? defective : precious); else fs::remove(out);
        if (c.hard_linked) fs::create_hard_link(out, dir / "link.gds");
        // LeakSanitizer cannot run under a tracer: a sanitized build goes without it here.
        std::string command = "strace -f -qq -o " + trace + " -E ASAN_OPTIONS=detect_leaks=0" +
                              " -e trace=fsync,fdatasync,syncfs,sync,rename,renameat,renameat2,linkat,ftruncate,write " +
                              strmfix_program();
        for (const std::string& arg : c.args) command += " " + arg;
        const ToolRun run = shell(command);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file(out), repaired);
        // "PID name(args) = result": the names, renameat2 and renameat taken as rename.
        std::vector<std::string> calls;
        std::ifstream lines(trace);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t open = line.find('(');
            if (open == std::string::npos) continue;
            std::string name = line.substr(0, open);
            name = name.substr(name.find_last_of(' ') == std::string::npos ? 0 : name.find_last_of(' ') + 1);
            if (name.starts_with("rename")) name = "rename";
            // The writes of standard output only, the first of them.
            if (name == "write" && (line.compare(open, 4, "(1, ") != 0 || std::ranges::count(calls, "write") > 0))
                continue;
            calls.push_back(name);
        }
        EXPECT_EQ(calls, c.calls);
    }
    fs::remove(dir / "link.gds");
}

// A FIFO as OUT is written directly: its reader gets the stream.
TEST_F(SafeOutput, FifoOutIsWrittenDirectly) {
    const std::string in = elsewhere / "in.gds";
    write_file(in, input);
    const std::string fifo = dir / "out.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader is there before the tool, and does not wait for a writer
    // that may never come: it polls until the run is over.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Bytes got;
    std::atomic<bool> run_over = false;
    std::thread reader([&] {
        std::uint8_t chunk[65536];
        for (;;) {
            const bool last_round = run_over;
            ssize_t n;
            while ((n = ::read(fd, chunk, sizeof chunk)) > 0) got.insert(got.end(), chunk, chunk + n);
            if (last_round) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ToolOptions options;
    options.timeout = std::chrono::seconds(20);
    const ToolRun run = run_tool({in, fifo}, options);
    run_over = true;
    reader.join();
    ::close(fd);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(got == output) << got.size() << " bytes";
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.fifo"});
}

// `.gz` in any letter case asks for gzip: gzip itself finds the output sound.
TEST_F(SafeOutput, GzipOutputInAnyLetterCase) {
    const std::string in = elsewhere / "in.gds";
    write_file(in, defective);
    for (const std::string name : {"x.gz", "x.GZ", "x.Gz", "x.gZ"}) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        const ToolRun run = run_tool({in, path});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, notices_for(2));
        EXPECT_EQ(shell("gzip -t < " + path).status, 0);
        const ToolRun unpacked = shell("gzip -dc < " + path);
        EXPECT_EQ(unpacked.status, 0);
        EXPECT_EQ(unpacked.out, text_of(repaired));
        fs::remove(path);
    }
}

} // namespace
} // namespace strmfix::testing
