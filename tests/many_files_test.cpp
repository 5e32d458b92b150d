// Many files in one run: --check over a library folder, and --in-place
// repair, with the statuses, lines, inodes, times, modes and suffixes that
// scripts and make rely on.
#include "cli_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace strmfix::testing {
namespace {

const Bytes cut = without_last(defective, 3);
const Bytes lossy = concat({header, aref(colrow12(70000, 3)), endlib});

struct FileState {
    Bytes bytes;
    ino_t inode;
    timespec modified;
    mode_t mode;
    uid_t owner;
};

FileState state_of(const std::string& path) {
    struct stat status = {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return {read_file(path), status.st_ino, status.st_mtim, status.st_mode & 07777, status.st_uid};
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

Bytes gunzip(const std::string& path) {
    const ToolRun run = shell("gzip -dc " + path);
    EXPECT_EQ(run.status, 0) << run.err;
    return {run.out.begin(), run.out.end()};
}

// A folder as a library release holds it: sound and defective files, raw and
// gzip, one cut short, one with counts the repair cannot keep.
class Library : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(dir / "sound.gds", repaired);
        write_file(dir / "defective.gds", defective);
        write_file(dir / "packed.gds", defective);
        ASSERT_EQ(shell("gzip " + dir / "packed.gds").status, 0);
        write_file(dir / "cut.gds", cut);
        write_file(dir / "lossy.gds", lossy);
    }

    std::string path(const std::string& name) const { return dir / name; }

    TempDir dir;
};

TEST_F(Library, CheckTellsEachFileAndASummaryWithTheStatusOfCmp) {
    struct Case {
        std::vector<std::string> files;
        std::string out;
        int status;
        std::string err = ""; // the problems that a file's line does not give
    };
    const std::string sound = path("sound.gds"), defect = path("defective.gds"), packed = path("packed.gds.gz");
    const std::string cut_file = path("cut.gds"), missing = path("missing.gds"), lossy_file = path("lossy.gds");
    const std::string empty = path("empty.gds"), zeros_only = path("zeros.gds"), no_endlib = path("no-endlib.gds");
    const std::string junk = path("junk.gds"), padded = path("padded.gds");
    write_file(empty, {});
    write_file(zeros_only, zeros(2048));
    write_file(no_endlib, without_last(repaired, endlib.size()));
    write_file(junk, concat({{0x00, 0x06, 'J', 'U', 'N', 'K'}, {0x00, 0x04, 'E', 'N'}}));
    write_file(padded, concat({repaired, zeros(2048)}));
    // Zero padding after ENDLIB is information, which leaves the status as it is.
    const std::string padding_told =
        "strmfix: " + padded + ": 2048 bytes of zero padding after ENDLIB (at byte " + std::to_string(repaired.size()) + ")\n";
    const Case cases[] = {
        {{sound}, sound + ": sound\n", 0},
        {{sound, defect, packed},
         sound + ": sound\n" + defect + ": 2 COLROW records to repair\n" + packed +
             ": 2 COLROW records to repair\n3 files checked: 1 sound, 2 to repair, 0 in trouble\n",
         1},
        {{defect, cut_file, missing, lossy_file},
         defect + ": 2 COLROW records to repair\n" + cut_file + ": input ends at byte " + std::to_string(cut.size()) +
             " inside the record at byte " + std::to_string(defective.size() - endlib.size()) + "\n" + missing +
             ": No such file or directory\n" + lossy_file +
             ": 1 COLROW record with counts over 16 bits, which the repair cannot keep; the first: COLROW counts "
             "70000 x 3 do not fit in 16 bits and the array is not split: its steps do not divide its span exactly; "
             "kept 4464 x 3 (at byte " + std::to_string(header.size() + aref_head.size() + sname.size()) +
             ")\n4 files checked: 0 sound, 1 to repair, 3 in trouble\n",
         2},
        // A library begins with HEADER and ends with ENDLIB, zero padding
        // after it allowed.
        {{empty, zeros_only, no_endlib, junk, padded},
         empty + ": empty, not a GDSII library\n" + zeros_only + ": only zero bytes, not a GDSII library\n" +
             no_endlib + ": ends without an ENDLIB record\n" + junk + ": no HEADER record at the start\n" + padded +
             ": sound\n5 files checked: 1 sound, 0 to repair, 4 in trouble; 0 warnings, 1 info\n",
         2, "strmfix: " + junk + ": ends without an ENDLIB record\n" + padding_told},
        {{padded}, padded + ": sound\n", 0, padding_told},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files.size());
        std::vector<std::string> args = {"--check"};
        args.insert(args.end(), c.files.begin(), c.files.end());
        const std::map<std::string, FileState> before = {{defect, state_of(defect)}, {packed, state_of(packed)}};
        const ToolRun run = run_tool(args, {});
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        for (const auto& [name, state] : before) {
            EXPECT_EQ(read_file(name), state.bytes);
            EXPECT_TRUE(same_time(state_of(name).modified, state.modified));
        }
    }
    // The short form, and standard input.
    ToolOptions from_stdin;
    from_stdin.stdin_path = path("defective.gds");
    EXPECT_EQ(run_tool({"-c", "-"}, from_stdin).out, "standard input: 2 COLROW records to repair\n");
}

TEST_F(Library, InPlaceRepairsWhatNeedsItAndLeavesEveryOtherFileAsItWas) {
    const std::string sound = path("sound.gds"), defect = path("defective.gds"), packed = path("packed.gds.gz");
    const std::string cut_file = path("cut.gds"), lossy_file = path("lossy.gds");
    ASSERT_EQ(::chmod(defect.c_str(), 0640), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(packed.c_str(), nobody, nobody), 0);
    }
    const FileState sound_before = state_of(sound), defect_before = state_of(defect);
    const FileState packed_before = state_of(packed), cut_before = state_of(cut_file), lossy_before = state_of(lossy_file);

    const ToolRun run = run_tool({"--in-place", "--suffix=.orig", sound, defect, packed, cut_file, lossy_file});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, defect + ": 2 COLROW records repaired\n" + packed +
                           ": 2 COLROW records repaired\n5 files: 2 repaired, 1 already sound, 2 in trouble\n");
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
              "strmfix: " + cut_file + ": input ends at byte " + std::to_string(cut.size()) +
                  " inside the record at byte " + std::to_string(defective.size() - endlib.size()) + "\n");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;

    // Nothing to repair, or in trouble: not rewritten at all.
    for (const auto& [name, before] : {std::pair{sound, sound_before}, {cut_file, cut_before}, {lossy_file, lossy_before}}) {
        SCOPED_TRACE(name);
        const FileState after = state_of(name);
        EXPECT_EQ(after.bytes, before.bytes);
        EXPECT_EQ(after.inode, before.inode);
        EXPECT_TRUE(same_time(after.modified, before.modified));
        EXPECT_FALSE(fs::exists(name + ".orig"));
    }
    // Repaired: a new file with the old one's mode and owner; the original kept under the suffix.
    const FileState defect_after = state_of(defect), packed_after = state_of(packed);
    EXPECT_EQ(defect_after.bytes, repaired);
    EXPECT_EQ(defect_after.mode, 0640u);
    EXPECT_EQ(gunzip(packed), repaired);
    EXPECT_EQ(packed_after.owner, packed_before.owner);
    EXPECT_EQ(packed_after.mode, packed_before.mode);
    EXPECT_EQ(state_of(defect + ".orig").inode, defect_before.inode);
    EXPECT_EQ(read_file(defect + ".orig"), defective);
    EXPECT_EQ(read_file(packed + ".orig"), packed_before.bytes);

    // A second run finds everything sound and touches nothing.
    const ToolRun again = run_tool({"-i", sound, defect, packed});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "3 files: 0 repaired, 3 already sound, 0 in trouble\n");
    EXPECT_EQ(state_of(defect).inode, defect_after.inode);
    EXPECT_TRUE(same_time(state_of(packed).modified, packed_after.modified));
}

TEST_F(Library, InPlaceRefusesWhatItCannotReplaceWhole) {
    fs::create_hard_link(path("defective.gds"), path("second-link.gds"));
    write_file(path("target.gds"), defective);
    fs::create_symlink("target.gds", path("via-link.gds"));
    const ToolRun run = run_tool({"-i", path("defective.gds"), "-", path("via-link.gds")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "strmfix: " + path("defective.gds") + ": has other hard links; left as it is\n"
                       "strmfix: standard input: cannot be repaired in place\n");
    EXPECT_EQ(read_file(path("defective.gds")), defective);
    // A link is written through and stays a link.
    EXPECT_TRUE(fs::is_symlink(path("via-link.gds")));
    EXPECT_EQ(read_file(path("target.gds")), repaired);
}

// Whether the process `pid` holds a file open in `folder` other than
// `input`: the replacement it writes. Waits up to ten seconds.
bool wait_for_replacement(pid_t pid, const fs::path& folder, const std::string& input) {
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (int i = 0; i < 100000; ++i) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(fds, error)) {
            const std::string target = fs::read_symlink(entry.path(), error).string();
            if (target.starts_with(folder.string() + "/") && target != input) return true;
        }
        ::usleep(100);
    }
    return false;
}

// Waits until the child `pid` has ended (whether or not it has been reaped).
void wait_until_ended(pid_t pid) {
    for (;;) {
        siginfo_t info = {};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid)
            return;
        ::usleep(200);
    }
}

// What may stand at a file or its backup name while it is repaired in
// place: a taken backup name, a backup named again later in the list, a
// FIFO or device, extended access, a writer appending, a second run. No
// byte is ever lost and no file is taken for another.
TEST(InPlaceFaults, NothingIsLostWhateverStandsThere) {
    TempDir dir;
    const std::string a = dir / "a.gds", b = dir / "b.gds", fifo = dir / "fifo.gds";
    const std::string long_name = dir / (std::string(248, 'n') + ".gds");
    const std::string folder = dir / "shared", in_folder = folder + "/f.gds";
    // Large enough that a run lasts while another starts or a writer appends.
    const std::string big = dir / "big.gds", big_sound = dir / "big-sound.gds";
    ASSERT_NO_FATAL_FAILURE(
        generate_layout({.sound = big_sound, .defective = big, .seed = 3, .size = "48M", .aref_every = 50}));
    const Bytes big_defective = read_file(big);
    ExtraAccess granted;
    std::atomic<std::size_t> appended{0};
    std::optional<ToolRun> second_run;
    struct Case {
        std::string name;
        std::function<bool()> setup; // false: the file system here cannot hold the case
        std::vector<std::string> args;
        std::string out, err; // err empty: checked by `check`
        std::function<void(const ToolRun&)> check;
        std::function<void(pid_t)> during = {};
        // Root with a mount namespace: a shell command around the tool's.
        std::function<std::string(const std::string&)> wrap = {};
        std::optional<unsigned> user = {}; // the user the tool runs as (needs root)
    };
    const bool root = ::geteuid() == 0;
    const bool namespaces = root && shell("unshare -m true").status == 0;
    const auto left_as_it_was = [&](const std::string& path, const Bytes& bytes) {
        EXPECT_EQ(read_file(path), bytes) << path;
    };
    // The file refused as it stands, and no temporary left beside it.
    const auto a_left_alone = [&](const ToolRun&) {
        left_as_it_was(a, defective);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.gds", "big-sound.gds", "big.gds"}));
    };
    // A folder where names may be added but never removed or renamed over
    // (chattr +a, as root on ext4), and a setgid folder of another group.
    const std::string append_only = dir / "append-only", in_append_only = append_only + "/f.gds";
    const std::string setgid = dir / "setgid", in_setgid = setgid + "/f.gds";
    // Two ordinary folders, each with a file of one name: a folder is
    // opened once for the files of it that come one after another, and
    // never stands for another folder.
    const std::string left = dir / "left", right = dir / "right";
    const std::string left_f = left + "/f.gds", left_g = left + "/g.gds", right_f = right + "/f.gds";
    const std::string left_and_right = left_f + ": 2 COLROW records repaired\n" + right_f +
                                       ": 2 COLROW records repaired\n" + left_g + ": 2 COLROW records repaired\n";
    // A file at the end of a path of 4,094 bytes, the longest a path may be.
    const std::string deep_file = longest_path(dir / "deep", 'f');
    const std::string deep = fs::path(deep_file).parent_path();
    const Case cases[] = {
        {"backup name taken",
         [&] { write_file(a, defective); write_file(a + ".orig", precious); return true; },
         {"-i", "--suffix=.orig", a}, "",
         "strmfix: " + a + ".orig: File exists; " + a + " left as it is\n",
         [&](const ToolRun&) { left_as_it_was(a, defective); left_as_it_was(a + ".orig", precious); }},
        {"backup named later in the list",
         [&] { write_file(a, defective); return true; },
         {"-i", "--suffix=.orig", a, a + ".orig"},
         a + ": 2 COLROW records repaired\n2 files: 1 repaired, 0 already sound, 1 in trouble\n",
         "strmfix: " + a + ".orig: is a backup made by this run; left as it is\n",
         [&](const ToolRun&) { left_as_it_was(a, repaired); left_as_it_was(a + ".orig", defective); }},
        // Checked before anything is written: a file larger than the
        // size limit is refused for its backup name, not for its size.
        {"backup name taken, the file past the size limit",
         [&] { write_file(big + ".orig", precious); return true; },
         {"-i", "--suffix=.orig", big}, "",
         "strmfix: " + big + ".orig: File exists; " + big + " left as it is\n",
         [&](const ToolRun&) {
             EXPECT_TRUE(read_file(big) == big_defective);
             left_as_it_was(big + ".orig", precious);
         },
         {},
         [](const std::string& tool) { return "ulimit -f 1024 && exec " + tool; }},
        // One file under several names, a symbolic link among them, is
        // repaired once; its later names find it sound.
        {"a file named again and through a symbolic link",
         [&] {
             write_file(a, defective);
             fs::create_symlink("a.gds", b);
             return true;
         },
         {"-i", a, a, dir / "./a.gds", b}, "", "",
         [&](const ToolRun& run) {
             EXPECT_EQ(run.status, 0);
             EXPECT_EQ(run.out, a + ": 2 COLROW records repaired\n4 files: 1 repaired, 3 already sound, 0 in trouble\n");
             EXPECT_EQ(run.err, "");
             left_as_it_was(a, repaired);
             EXPECT_TRUE(fs::is_symlink(b));
             EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.gds", "b.gds", "big-sound.gds", "big.gds"}));
         }},
        {"backup name a folder",
         [&] { write_file(b, defective); fs::create_directory(b + ".orig"); return true; },
         {"-i", "--suffix=.orig", b}, "", "strmfix: " + b + ".orig: File exists; " + b + " left as it is\n",
         [&](const ToolRun&) { left_as_it_was(b, defective); }},
        {"backup name too long",
         [&] { write_file(long_name, defective); return true; },
         {"-i", "--suffix=.original", long_name}, "",
         "strmfix: " + long_name + ".original: File name too long; " + long_name + " left as it is\n",
         [&](const ToolRun&) { left_as_it_was(long_name, defective); }},
        // A library begins with HEADER and ends with ENDLIB: any other
        // stream is left as it is, COLROWs to repair or not.
        {"an empty file", [&] { write_file(a, {}); return true; }, {"-i", a}, "",
         "strmfix: " + a + ": empty, not a GDSII library\n", [&](const ToolRun&) { left_as_it_was(a, {}); }},
        {"zero bytes only", [&] { write_file(a, zeros(4096)); return true; }, {"-i", a}, "",
         "strmfix: " + a + ": only zero bytes, not a GDSII library\n",
         [&](const ToolRun&) { left_as_it_was(a, zeros(4096)); }},
        {"a library cut where a record ends", [&] { write_file(a, without_endlib); return true; },
         {"-i", "--suffix=.orig", a}, "", "strmfix: " + a + ": ends without an ENDLIB record\n",
         [&](const ToolRun&) {
             left_as_it_was(a, without_endlib);
             EXPECT_FALSE(fs::exists(a + ".orig"));
         }},
        {"data that frames but is no library", [&] { write_file(a, framing_junk); return true; }, {"-i", a}, "",
         // Each of its faults, as --check and JSON give them.
         "strmfix: " + a + ": no HEADER record at the start\nstrmfix: " + a + ": ends without an ENDLIB record\n",
         [&](const ToolRun&) { left_as_it_was(a, framing_junk); }},
        {"a library with zero padding", [&] { write_file(a, concat({defective, zeros(3000)})); return true; },
         {"-i", a}, "", "",
         [&](const ToolRun& run) {
             EXPECT_EQ(run.status, 0);
             EXPECT_EQ(run.out, a + ": 2 COLROW records repaired\n");
             EXPECT_EQ(run.err, "strmfix: " + a + ": 3000 bytes of zero padding after ENDLIB (at byte " +
                                    std::to_string(defective.size()) + ")\n");
             left_as_it_was(a, concat({repaired, zeros(3000)}));
         }},
        // Descriptors 0 to 2, the file, its replacement: none left for the
        // writer's own.
        {"a limit of 5 descriptors",
         [&] {
             write_file(a, defective);
             // The sanitizers' run-time opens files of its own, which the limit denies it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
             return false;
#else
             return true;
#endif
         },
         {"-i", a}, "", "strmfix: " + a + ": Too many open files\n",
         a_left_alone,
         {},
         [](const std::string& tool) { return "ulimit -n 5 && exec " + tool; }},
        {"a FIFO with no writer", [&] { return ::mkfifo(fifo.c_str(), 0600) == 0; }, {"-i", fifo}, "",
         "strmfix: " + fifo + ": is not a regular file; left as it is\n", [](const ToolRun&) {}},
        {"an endless device", [] { return true; }, {"-i", "/dev/zero"}, "",
         "strmfix: /dev/zero: is not a regular file; left as it is\n", [](const ToolRun&) {}},
        {"a folder", [] { return true; }, {"-i", dir.path().string()}, "",
         "strmfix: " + dir.path().string() + ": is not a regular file; left as it is\n", [](const ToolRun&) {}},
        {"a socket",
         [&] {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address = {};
             address.sun_family = AF_UNIX;
             if (fd < 0 || b.size() >= sizeof address.sun_path) return false;
             std::memcpy(address.sun_path, b.c_str(), b.size() + 1);
             const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
             ::close(fd);
             return bound;
         },
         {"-i", b}, "", "strmfix: " + b + ": is not a regular file; left as it is\n", [](const ToolRun&) {}},
        // Refused from the file's status, before a byte is read: a file cut
        // short is not told as cut, and a mount point (a bind-mounted file)
        // is left as it is whatever it holds.
        {"a file cut short with other hard links",
         [&] { write_file(a, cut); fs::create_hard_link(a, b); return true; },
         {"-i", a}, "", "strmfix: " + a + ": has other hard links; left as it is\n",
         [&](const ToolRun&) { left_as_it_was(a, cut); }},
        {"a file with other hard links, reported in JSON",
         [&] { write_file(a, defective); fs::create_hard_link(a, b); return true; },
         {"-i", "--report=json", a}, "", "",
         [&](const ToolRun& run) {
             EXPECT_EQ(run.status, 1);
             EXPECT_EQ(run.err, "strmfix: " + a + ": has other hard links; left as it is\n");
             const std::string first_line = run.out.substr(0, run.out.find('\n'));
             EXPECT_NE(first_line.find(R"("problems":[{"kind":"hard-links","severity":"error")"), std::string::npos)
                 << run.out;
             left_as_it_was(a, defective);
         }},
        {"a file cut short mounted on a name",
         [&] { write_file(b, cut); write_file(a, {}); return namespaces; },
         {"-i", a}, "", "strmfix: " + a + ": is a mount point; left as it is\n",
         [&](const ToolRun&) { left_as_it_was(b, cut); },
         {},
         [&](const std::string& tool) { return "unshare -m sh -c 'mount --bind " + b + " " + a + " && exec " + tool + "'"; }},
        // Its own file, in a group the user is not in: the replacement
        // cannot be given that group.
        {"a file of a group the user is not in",
         [&] {
             if (::geteuid() != 0) return false;
             write_file(a, defective);
             fs::permissions(dir.path(), fs::perms::all);
             return ::chown(a.c_str(), nobody, 0) == 0;
         },
         {"-i", a}, "", "strmfix: " + a + ": cannot keep its group: Operation not permitted\n",
         a_left_alone,
         {}, {}, nobody},
        {"an access control list and a user attribute",
         [&] {
             write_file(a, defective);
             ::chmod(a.c_str(), 0664);
             if (!give_extra_access(a)) return false;
             granted = extra_access_of(a);
             return true;
         },
         {"-i", a}, a + ": 2 COLROW records repaired\n", "",
         [&](const ToolRun& run) {
             EXPECT_EQ(run.err, "");
             left_as_it_was(a, repaired);
             EXPECT_EQ(extra_access_of(a), granted);
             EXPECT_EQ(extra_access_of(a).acl, shared_acl);
         }},
        // Set on the replacement after its last write, which would clear them.
        {"file capabilities",
         [&] { write_file(a, defective); return give_capability(a); },
         {"-i", a}, a + ": 2 COLROW records repaired\n", "",
         [&](const ToolRun& run) {
             EXPECT_EQ(run.err, "");
             left_as_it_was(a, repaired);
             EXPECT_EQ(shell("getcap " + a).out, a + " cap_net_raw=ep\n");
         }},
        {"security.* and trusted.* attributes",
         [&] { write_file(a, defective); return give_root_attributes(a); },
         {"-i", a}, a + ": 2 COLROW records repaired\n", "",
         [&](const ToolRun& run) {
             EXPECT_EQ(run.err, "");
             left_as_it_was(a, repaired);
             EXPECT_EQ(attribute_of(a, "security.test"), "label");
             EXPECT_EQ(attribute_of(a, "trusted.test"), "kept");
         }},
        {"set-user-ID and set-group-ID bits of a file the user owns",
         [&] {
             if (::geteuid() != 0) return false;
             write_file(a, defective);
             fs::permissions(dir.path(), fs::perms::all);
             return ::chown(a.c_str(), nobody, nobody) == 0 && ::chmod(a.c_str(), 06755) == 0;
         },
         {"-i", a}, a + ": 2 COLROW records repaired\n", "",
         [&](const ToolRun& run) {
             EXPECT_EQ(run.err, "");
             left_as_it_was(a, repaired);
             EXPECT_EQ(state_of(a).mode, 06755u) << std::oct << state_of(a).mode;
         },
         {}, {}, nobody},
        // The replacement is made in the folder, whose default list it
        // inherits: the file had none of it, so neither has the repair.
        {"a folder with a default access control list the file lacks",
         [&] {
             fs::create_directory(folder);
             write_file(in_folder, defective);
             ::chmod(in_folder.c_str(), 0644);
             acl_t acl = ::acl_from_text("user::rwx,user:1000:rwx,group::r-x,mask::rwx,other::r-x");
             const bool set = acl != nullptr && ::acl_set_file(folder.c_str(), ACL_TYPE_DEFAULT, acl) == 0;
             if (acl != nullptr) ::acl_free(acl);
             return set;
         },
         {"-i", in_folder}, in_folder + ": 2 COLROW records repaired\n", "",
         [&](const ToolRun& run) {
             EXPECT_EQ(run.err, "");
             left_as_it_was(in_folder, repaired);
             EXPECT_EQ(acl_text(in_folder), "user::rw-,group::r--,other::r--");
         }},
        {"a file in an append-only folder",
         [&] {
             fs::create_directory(append_only);
             write_file(in_append_only, defective);
             return root && shell("chattr +a " + append_only + " 2>/dev/null").status == 0;
         },
         {"-i", in_append_only}, "",
         "strmfix: " + in_append_only + ": is in an append-only folder, where it cannot be replaced; left as it is\n",
         [&](const ToolRun&) {
             ASSERT_EQ(shell("chattr -a " + append_only).status, 0);
             left_as_it_was(in_append_only, defective);
             EXPECT_EQ(names_in(append_only), std::set<std::string>{"f.gds"});
         }},
        {"files of one name in two folders named in turn",
         [&] {
             fs::create_directory(left);
             fs::create_directory(right);
             for (const std::string& file : {left_f, left_g, right_f}) write_file(file, defective);
             return true;
         },
         {"-i", left_f, right_f, left_g}, "", "",
         [&](const ToolRun& run) {
             EXPECT_EQ(run.status, 0);
             EXPECT_EQ(run.out, left_and_right + "3 files: 3 repaired, 0 already sound, 0 in trouble\n");
             EXPECT_EQ(run.err, "");
             for (const std::string& file : {left_f, left_g, right_f}) left_as_it_was(file, repaired);
             EXPECT_EQ(names_in(left), (std::set<std::string>{"f.gds", "g.gds"}));
             EXPECT_EQ(names_in(right), std::set<std::string>{"f.gds"});
         }},
        {"a file in an append-only folder named after one in an ordinary folder",
         [&] {
             fs::create_directory(left);
             fs::create_directory(append_only);
             write_file(left_f, defective);
             write_file(in_append_only, defective);
             return root && shell("chattr +a " + append_only + " 2>/dev/null").status == 0;
         },
         {"-i", left_f, in_append_only},
         left_f + ": 2 COLROW records repaired\n2 files: 1 repaired, 0 already sound, 1 in trouble\n",
         "strmfix: " + in_append_only + ": is in an append-only folder, where it cannot be replaced; left as it is\n",
         [&](const ToolRun&) {
             ASSERT_EQ(shell("chattr -a " + append_only).status, 0);
             left_as_it_was(left_f, repaired);
             left_as_it_was(in_append_only, defective);
             EXPECT_EQ(names_in(append_only), std::set<std::string>{"f.gds"});
         }},
        {"a file of the process's group in a setgid folder of another group",
         [&] {
             fs::create_directory(setgid);
             write_file(in_setgid, defective);
             return root && ::chown(setgid.c_str(), 0, nobody) == 0 && ::chmod(setgid.c_str(), 02775) == 0 &&
                    ::chown(in_setgid.c_str(), 0, 0) == 0;
         },
         {"-i", in_setgid}, in_setgid + ": 2 COLROW records repaired\n", "",
         [&](const ToolRun& run) {
             EXPECT_EQ(run.status, 0);
             EXPECT_EQ(run.out, in_setgid + ": 2 COLROW records repaired\n");
             EXPECT_EQ(run.err, "");
             left_as_it_was(in_setgid, repaired);
             struct stat status = {};
             ASSERT_EQ(::stat(in_setgid.c_str(), &status), 0);
             EXPECT_EQ(status.st_gid, 0u);
         }},
        {"a file at the end of a path of 4,094 bytes",
         [&] {
             fs::create_directories(deep);
             write_file(deep_file, defective);
             return true;
         },
         {"-i", deep_file}, deep_file + ": 2 COLROW records repaired\n", "",
         [&](const ToolRun& run) {
             EXPECT_EQ(run.status, 0);
             EXPECT_EQ(run.out, deep_file + ": 2 COLROW records repaired\n");
             EXPECT_EQ(run.err, "");
             left_as_it_was(deep_file, repaired);
             EXPECT_EQ(names_in(deep).size(), 1u);
         }},
        {"a writer appending zero padding all along",
         [&] { appended = 0; return true; },
         {"-i", big}, "", "strmfix: " + big + ": changed while it was read; left as it is\n",
         [&](const ToolRun&) {
             Bytes expected = big_defective;
             expected.resize(big_defective.size() + appended, 0);
             EXPECT_GT(appended.load(), 0u);
             EXPECT_TRUE(read_file(big) == expected) << "lost " << big_defective.size() + appended - fs::file_size(big);
         },
         [&](pid_t pid) {
             const int fd = ::open(big.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             const char zeros[4] = {};
             // At least one append lands between the run's look at the file
             // and its copy, however busy the machine: the run is held while
             // it is made.
             if (wait_for_replacement(pid, dir.path(), big)) {
                 ::kill(pid, SIGSTOP);
                 if (::write(fd, zeros, sizeof zeros) == sizeof zeros) appended += sizeof zeros;
                 ::kill(pid, SIGCONT);
             }
             for (;;) {
                 // Until the run has ended.
                 siginfo_t info = {};
                 if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                     info.si_pid == pid)
                     break;
                 if (::write(fd, zeros, sizeof zeros) == sizeof zeros) appended += sizeof zeros;
                 ::usleep(200);
             }
             ::close(fd);
         }},
        {"a second run with the same backup name",
         [&] { write_file(big, big_defective); second_run.reset(); return true; },
         {"-i", "--suffix=.orig", big}, "", "",
         [&](const ToolRun& first) {
             ASSERT_TRUE(second_run.has_value());
             // One of the two repairs the file and keeps the original; the
             // other finds it changed, or the backup name taken.
             EXPECT_EQ((first.status == 0) + (second_run->status == 0), 1)
                 << first.out << first.err << second_run->out << second_run->err;
             const ToolRun& refused = first.status == 0 ? *second_run : first;
             EXPECT_TRUE(refused.err == "strmfix: " + big + ": changed while it was read; left as it is\n" ||
                         refused.err == "strmfix: " + big + ".orig: File exists; " + big + " left as it is\n")
                 << refused.err;
             EXPECT_TRUE(read_file(big + ".orig") == big_defective);
             EXPECT_TRUE(read_file(big) == read_file(big_sound));
         },
         [&](pid_t first) {
             // Each run is held once it has examined the file and opened its
             // replacement; the first then ends, then the second.
             if (!wait_for_replacement(first, dir.path(), big)) return;
             ::kill(first, SIGSTOP);
             ToolOptions second;
             second.during = [&](pid_t pid) {
                 wait_for_replacement(pid, dir.path(), big);
                 ::kill(pid, SIGSTOP);
                 ::kill(first, SIGCONT);
                 wait_until_ended(first);
                 ::kill(pid, SIGCONT);
             };
             second_run = run_tool({"-i", "--suffix=.orig", big}, second);
         }},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path() != big_sound && entry.path() != big) fs::remove_all(entry.path());
        }
        fs::remove(big + ".orig");
        write_file(big, big_defective);
        if (!c.setup()) {
            skipped += c.name + "; ";
            continue;
        }
        ToolOptions options;
        // A run that waits for a FIFO's writer or reads an endless device
        // fails its case instead of holding the suite.
        options.timeout = std::chrono::seconds(20);
        options.during = c.during;
        options.run_as_user = c.user;
        std::string command = strmfix_program();
        for (const std::string& arg : c.args) command += " " + arg;
        const ToolRun run = c.wrap ? shell(c.wrap(command), options) : run_tool(c.args, options);
        EXPECT_FALSE(run.timed_out);
        if (!c.err.empty()) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, c.err);
            EXPECT_EQ(run.out, c.out);
        }
        c.check(run);
    }
    if (!skipped.empty())
        GTEST_SKIP() << skipped
                      << "need root (with mount namespaces, setcap from libcap2-bin), a file system with "
                         "ACLs and user, security and trusted attributes, or a build without sanitizers";
}

// A write that fails (EFBIG past RLIMIT_FSIZE) leaves each file as it was
// and nothing beside it: a small file, written from what its look kept, and
// a large one, read again, each raw and gzip-compressed.
TEST(InPlaceFaults, FailedWriteLeavesEveryFileAsItWas) {
    TempDir dir;
    const std::string small = dir / "small.gds", large = dir / "large.gds";
    ASSERT_NO_FATAL_FAILURE(generate_layout({.defective = small, .seed = 4, .size = "64K", .aref_every = 5}));
    ASSERT_NO_FATAL_FAILURE(generate_layout({.defective = large, .seed = 5, .size = "2M", .aref_every = 5}));
    ASSERT_EQ(shell("gzip -k " + small + " " + large).status, 0);
    const std::vector<std::string> files = {small, small + ".gz", large, large + ".gz"};
    // Every repaired file, compressed or not, is larger than the limit.
    const std::uintmax_t limit = 16 * 1024;
    ASSERT_GT(fs::file_size(small + ".gz"), limit);
    std::map<std::string, Bytes> before;
    std::vector<std::string> args = {"-i"};
    std::string err;
    for (const std::string& file : files) {
        before[file] = read_file(file);
        args.push_back(file);
        err += "strmfix: " + file + ": File too large\n";
    }
    ToolOptions options;
    options.stdout_mode = StdoutMode::pipe;
    options.file_size_limit = limit;
    const ToolRun run = run_tool(args, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(run.out, "4 files: 0 repaired, 0 already sound, 4 in trouble\n");
    for (const std::string& file : files) EXPECT_TRUE(read_file(file) == before[file]) << file;
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"large.gds", "large.gds.gz", "small.gds", "small.gds.gz"}));
}

TEST(ManyFilesOptions, DoubleDashEndsOptionsAndUnknownOptionsAreRefused) {
    TempDir dir;
    write_file(dir / "-x.gds", defective);
    ToolOptions in_dir;
    in_dir.cwd = dir.path();
    const ToolRun dashed = run_tool({"--check", "--", "-x.gds", "./-x.gds"}, in_dir);
    EXPECT_EQ(dashed.status, 1);
    EXPECT_EQ(dashed.out, "-x.gds: 2 COLROW records to repair\n./-x.gds: 2 COLROW records to repair\n"
                          "2 files checked: 0 sound, 2 to repair, 0 in trouble\n");

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string first_line;
    };
    for (const Case& c : {Case{{"--frobnicate", "a", "b"}, 1, "strmfix: unknown option --frobnicate"},
                          Case{{"--check", "-x.gds"}, 2, "strmfix: unknown option -x"},
                          Case{{"--check"}, 2, "strmfix: no FILE given"},
                          Case{{"--suffix=.bak", "a", "b"}, 1, "strmfix: --suffix goes with --in-place"},
                          Case{{"-c", "-i", "a"}, 2, "strmfix: --check and --in-place do not go together"}}) {
        SCOPED_TRACE(c.first_line);
        const ToolRun run = run_tool(c.args, in_dir);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.first_line);
        EXPECT_TRUE(run.err.find("\nUsage: strmfix ") != std::string::npos) << run.err;
    }
    EXPECT_EQ(read_file(dir / "-x.gds"), defective);
}

// Stopped part-way through a folder, every file is whole: as it was or
// repaired, and no temporary file is left.
TEST(ManyFilesSignals, InterruptedInPlaceRunLeavesEveryFileWhole) {
    TempDir dir;
    std::vector<std::string> args = {"--in-place"};
    for (int i = 0; i < 6; ++i) {
        const std::string name = "layout" + std::to_string(i) + ".gds";
        ASSERT_NO_FATAL_FAILURE(generate_layout({.sound = dir / ("sound-" + name),
                                                 .defective = dir / name,
                                                 .seed = i + 1,
                                                 .size = "24M",
                                                 .aref_every = 50}));
        args.push_back(dir / name);
    }
    std::map<std::string, Bytes> original;
    for (std::size_t i = 1; i < args.size(); ++i) original[args[i]] = read_file(args[i]);
    const std::set<std::string> names_before = names_in(dir.path());

    // Stopped once the first file has been replaced, while the others wait.
    struct stat first = {};
    ASSERT_EQ(::stat(args[1].c_str(), &first), 0);
    ToolOptions options;
    options.during = [&](pid_t pid) {
        for (int i = 0; i < 20000; ++i) {
            struct stat now = {};
            if (::stat(args[1].c_str(), &now) == 0 && now.st_ino != first.st_ino) break;
            ::usleep(100);
        }
        ::kill(pid, SIGINT);
    };
    const ToolRun run = run_tool(args, options);
    EXPECT_EQ(run.signal, SIGINT) << "the run ended before the signal: make the files larger";
    std::size_t repaired_files = 0;
    for (const auto& [name, bytes] : original) {
        SCOPED_TRACE(name);
        const Bytes now = read_file(name);
        const Bytes sound = read_file(dir / ("sound-" + fs::path(name).filename().string()));
        EXPECT_TRUE(now == bytes || now == sound);
        repaired_files += now == sound;
    }
    EXPECT_GE(repaired_files, 1u);
    EXPECT_LT(repaired_files, original.size());
    EXPECT_EQ(names_in(dir.path()), names_before);
}

// Where O_TMPFILE is refused, each replacement has a hidden name until its
// rename: stopped part-way through many small files, the run leaves none of
// them behind, and every file as it was or repaired.
TEST(ManyFilesSignals, InterruptedWithoutUnnamedTemporariesLeavesNoHiddenFile) {
    TempDir dir;
    std::vector<std::string> args = {"-i"};
    for (int i = 0; i < 400; ++i) {
        std::string name = "f";
        name += std::to_string(i);
        const std::string file = dir / (name + ".gds");
        write_file(file, defective);
        args.push_back(file);
    }
    const std::set<std::string> names_before = names_in(dir.path());
    ToolOptions options;
    options.environment = without_o_tmpfile();
    options.timeout = std::chrono::seconds(60);
    // Stopped a little after the first replacement shows (a hidden name,
    // or the first file repaired), while the others wait.
    options.during = [&](pid_t pid) {
        for (int i = 0; i < 100000; ++i) {
            if (names_in(dir.path()).size() > names_before.size() || read_file(args[1]) == repaired) break;
            ::usleep(100);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::kill(pid, SIGTERM);
    };
    const ToolRun run = run_tool(args, options);
    EXPECT_EQ(run.signal, SIGTERM) << "the run ended before the signal";
    EXPECT_EQ(names_in(dir.path()), names_before);
    std::size_t repaired_files = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const Bytes now = read_file(args[i]);
        EXPECT_TRUE(now == defective || now == repaired) << args[i];
        repaired_files += now == repaired;
    }
    EXPECT_LT(repaired_files, 400u);
}

} // namespace
} // namespace strmfix::testing
