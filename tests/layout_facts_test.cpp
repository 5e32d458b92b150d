// --hash and --info on the real binary: which forms of a library hash
// alike and which changes give another hash, one hash held to sha256sum of
// bytes built here; what --info tells of a small library, in text and JSON.
#include "cli_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace strmfix::testing {
namespace {

// Records of a library, byte by byte.
Bytes dated(std::uint8_t type, const std::vector<std::uint16_t>& words) {
    Bytes record = {0x00, 0x1C, type, 0x02};
    for (const std::uint16_t w : words) record = concat({record, word(w)});
    return record;
}
const std::vector<std::uint16_t> dates_2023 = {2023, 7, 14, 9, 30, 5, 2023, 7, 15, 10, 0, 0};
const std::vector<std::uint16_t> dates_2025 = {2025, 1, 2, 3, 4, 5, 2025, 6, 7, 8, 9, 10};
const std::vector<std::uint16_t> no_dates(12, 0);
// An ASCII record, padded to even length with one NUL.
Bytes ascii(std::uint8_t type, const std::string& text) {
    Bytes record = concat({word(static_cast<std::uint16_t>(4 + text.size() + text.size() % 2)), Bytes{type, 0x06}});
    record.insert(record.end(), text.begin(), text.end());
    if (text.size() % 2 == 1) record.push_back(0);
    return record;
}
const Bytes endstr = {0x00, 0x04, 0x07, 0x00};
Bytes sref(const std::string& name) {
    return concat({{0x00, 0x04, 0x0A, 0x00}, ascii(0x12, name), {0x00, 0x0C, 0x10, 0x03}, int4(10), int4(20), endel});
}
// AREF of `colrow` instances of `name` at steps of 3000 and 5000.
Bytes aref_of(const std::string& name, const Bytes& colrow) {
    return concat({aref_head, ascii(0x12, name), colrow, aref_xy, endel});
}
// A square on layer 1, datatype 2, its corner at x.
Bytes square(std::uint32_t x) {
    return concat({{0x00, 0x04, 0x08, 0x00, 0x00, 0x06, 0x0D, 0x02, 0x00, 0x01, 0x00, 0x06, 0x0E, 0x02, 0x00, 0x02,
                    0x00, 0x2C, 0x10, 0x03},
                   int4(x), int4(0), int4(x), int4(100), int4(x + 100), int4(100), int4(x + 100), int4(0), int4(x),
                   int4(0), endel});
}

// What a library is made of, for the forms the tests compare.
struct Library {
    std::vector<std::uint16_t> dates = dates_2023;
    Bytes colrow = colrow8(3, 5);
    std::uint32_t corner = 0;
    std::string sub = "SUB";
    bool sub_first = false;
    std::size_t padding = 0;
};

Bytes library(const Library& l) {
    const Bytes top = concat({dated(0x05, l.dates), ascii(0x06, "TOP"), sref(l.sub), aref_of(l.sub, l.colrow), endstr});
    const Bytes sub = concat({dated(0x05, l.dates), ascii(0x06, l.sub), square(l.corner), endstr});
    return concat({header, dated(0x01, l.dates), ascii(0x02, "LIB"),
                   concat({{0x00, 0x14, 0x03, 0x05}, {0x3E, 0x41, 0x89, 0x37, 0x4B, 0xC6, 0xA7, 0xF0},
                           {0x39, 0x44, 0xB8, 0x2F, 0xA0, 0x9B, 0x5A, 0x54}}),
                   l.sub_first ? sub : top, l.sub_first ? top : sub, endlib, zeros(l.padding)});
}

class LayoutFacts : public ::testing::Test {
protected:
    TempDir dir;
    std::string path(const std::string& name) const { return dir / name; }
    // A file at `name` holding `data`, gzip-compressed when `name` ends in .gz.
    std::string file(const std::string& name, const Bytes& data) const {
        const std::string at = path(name);
        if (!at.ends_with(".gz")) {
            write_file(at, data);
            return at;
        }
        write_file(at.substr(0, at.size() - 3), data);
        EXPECT_EQ(shell("gzip -f " + at.substr(0, at.size() - 3)).status, 0);
        return at;
    }
};

// The hash --hash printed for one file, its line checked.
std::string hash_of(const std::string& file) {
    const ToolRun run = run_tool({"--hash", file});
    EXPECT_EQ(run.status, 0) << file << ": " << run.err;
    EXPECT_EQ(run.err, "") << file;
    EXPECT_EQ(run.out.size(), 64 + 2 + file.size() + 1) << run.out;
    return run.out.substr(0, 64);
}

TEST_F(LayoutFacts, HashAlikeForEveryFormOfTheSameLayout) {
    const Library base;
    // What strmfix writes with no dates and no padding: the hash is sha256sum's of it.
    Library zeroed = base;
    zeroed.dates = no_dates;
    const std::string expected = shell("sha256sum < " + file("zeroed.gds", library(zeroed))).out.substr(0, 64);
    Library redated = base;
    redated.dates = dates_2025;
    Library padded = base;
    padded.padding = 2048 - library(base).size() % 2048;
    Library defective = base;
    defective.colrow = colrow12(3, 5);
    // Defective, padded, and dated with a month 13 that the hash leaves
    // out as it leaves out any date: no warning either.
    Library all = defective;
    all.dates = dates_2025;
    all.dates[1] = 13;
    all.padding = 4000;
    struct Case {
        std::string name;
        Bytes data;
    };
    const std::vector<Case> cases = {
        {"sound.gds", library(base)},         {"redated.gds", library(redated)},
        {"padded.gds", library(padded)},      {"defective.gds", library(defective)},
        {"sound-z.gds.gz", library(base)},    {"defective-z.gds.gz", library(defective)},
        {"all-at-once.gds.gz", library(all)}, {"zeroed.gds", library(zeroed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hash_of(file(c.name, c.data)), expected);
    }
    // Standard input is named "-", as sha256sum names it.
    const ToolRun piped = shell(strmfix_program() + " --hash - < " + path("defective-z.gds.gz"));
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, expected + "  -\n");
    // Many files: a line each, in order.
    const ToolRun many = run_tool({"--hash", path("sound.gds"), path("padded.gds")});
    EXPECT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(many.out, expected + "  " + path("sound.gds") + "\n" + expected + "  " + path("padded.gds") + "\n");
}

TEST_F(LayoutFacts, HashDiffersForAnyOtherChange) {
    const Library base;
    Library moved = base;
    moved.corner = 1;
    Library renamed = base;
    renamed.sub = "SUC";
    Library reordered = base;
    reordered.sub_first = true;
    Library counts = base;
    counts.colrow = colrow8(3, 6);
    struct Case {
        std::string name;
        Library library;
    };
    const std::string sound = hash_of(file("sound.gds", library(base)));
    for (const Case& c : {Case{"a changed coordinate", moved}, Case{"a changed name", renamed},
                          Case{"another structure order", reordered}, Case{"another COLROW count", counts}}) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(hash_of(file("changed.gds", library(c.library))), sound);
    }
}

TEST_F(LayoutFacts, HashOfFilesThatCannotBeWalkedOrMendedExactly) {
    const Bytes sound = library(Library{});
    const std::string missing = path("missing.gds");
    const std::string cut = file("cut.gds", without_last(sound, 10));
    const std::string good = file("good.gds", sound);
    // Unreadable or cut short: an error line, no hash, status 1; the files
    // after it are hashed all the same.
    ToolRun run = run_tool({"--hash", missing, cut, good});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, hash_of(good) + "  " + good + "\n");
    EXPECT_EQ(run.err, "strmfix: " + missing + ": No such file or directory\n" + "strmfix: " + cut +
                           ": input ends at byte " + std::to_string(sound.size() - 10) +
                           " inside the record at byte " + std::to_string(sound.size() - 4 - 4 - 4) + "\n");
    // Counts over 16 bits that no split keeps: the hash of what a copy
    // writes, the copy's warning, and status 1.
    Library lossy;
    lossy.colrow = colrow12(0x10003, 5);
    const std::string lossy_file = file("lossy.gds", library(lossy));
    run = run_tool({"--hash", lossy_file});
    EXPECT_EQ(run.status, 1);
    const ToolRun copy = run_tool({"--set-dates=@0", "--trim-after-endlib", lossy_file, path("copy.gds")});
    ASSERT_EQ(copy.status, 1);
    Bytes written = read_file(path("copy.gds"));
    // @0 is 1970-01-01 00:00:00: put zero dates where the copy put those.
    for (std::size_t at = 0; at + 4 <= written.size(); at += (written[at] << 8) | written[at + 1])
        if (written[at] == 0 && written[at + 1] == 0x1C && (written[at + 2] == 1 || written[at + 2] == 5))
            std::fill(written.begin() + static_cast<std::ptrdiff_t>(at) + 4,
                      written.begin() + static_cast<std::ptrdiff_t>(at) + 28, 0);
    const std::string expected = shell("sha256sum < " + file("expected.gds", written)).out.substr(0, 64);
    EXPECT_EQ(run.out, expected + "  " + lossy_file + "\n");
    EXPECT_NE(run.err.find("COLROW counts 65539 x 5 do not fit in 16 bits"), std::string::npos) << run.err;
    EXPECT_EQ(run.err, copy.err);
}

TEST_F(LayoutFacts, HashTakesNoOtherRunNorReport) {
    const std::string good = file("good.gds", library(Library{}));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--hash", "--check", good}, {"--in-place", "--hash", good},
          {"--hash", "--report=json", good}, {"--hash"}}) {
        SCOPED_TRACE(args.size() > 1 ? args[0] + " " + args[1] : args[0]);
        const ToolRun run = run_tool(args);
        EXPECT_NE(run.status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("strmfix: ")) << run.err;
    }
}

} // namespace
} // namespace strmfix::testing
