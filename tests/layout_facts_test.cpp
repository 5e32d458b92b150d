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
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::string modes = "strmfix: --check, --in-place, --info and --hash do not go together\n";
    for (const Case& c : {Case{{"--hash", "--check", good}, 2, modes}, Case{{"--in-place", "--hash", good}, 1, modes},
                          Case{{"--hash", "--report=json", good}, 1,
                               "strmfix: --hash prints as sha256sum does: --report goes with the other runs\n"},
                          Case{{"--hash"}, 1, "strmfix: no FILE given\n"}}) {
        SCOPED_TRACE(c.message);
        const ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with(c.message)) << run.err;
    }
}

// A shape of each kind, with the record that pairs with LAYER in it.
Bytes shape(std::uint8_t kind, std::uint16_t layer, std::uint8_t type_record, std::uint16_t type, const Bytes& body) {
    return concat({{0x00, 0x04, kind, 0x00}, {0x00, 0x06, 0x0D, 0x02}, word(layer), {0x00, 0x06, type_record, 0x02},
                   word(type), body, endel});
}
const Bytes one_point = concat({{0x00, 0x0C, 0x10, 0x03}, int4(5), int4(5)});
const Bytes two_points = concat({{0x00, 0x14, 0x10, 0x03}, int4(0), int4(0), int4(50), int4(0)});
const Bytes five_points = concat({{0x00, 0x2C, 0x10, 0x03}, int4(0), int4(0), int4(0), int4(9), int4(9), int4(9),
                                  int4(9), int4(0), int4(0), int4(0)});

// A library with an element of every kind: TOP refers to SUB once and as an
// array of `colrow` at `xy`; SUB holds a boundary on 1/2 (DATATYPE 2), a
// path on 3/4, a text on 5/7 (TEXTTYPE 7, with a DATATYPE 99 that text
// does not take), a box on 6/8 (BOXTYPE), a node on 9/10 (NODETYPE) and a
// second boundary on 1/2; a third structure LONE stands alone.
Bytes every_kind(const Bytes& colrow, const Bytes& xy) {
    const Bytes text = concat({{0x00, 0x04, 0x0C, 0x00}, {0x00, 0x06, 0x0D, 0x02}, word(5),
                               {0x00, 0x06, 0x0E, 0x02}, word(99), {0x00, 0x06, 0x16, 0x02}, word(7), one_point,
                               ascii(0x19, "HI"), endel});
    const Bytes top = concat({dated(0x05, dates_2023), ascii(0x06, "TOP"), sref("SUB"),
                              aref_element({ascii(0x12, "SUB")}, colrow, xy, {}), endstr});
    const Bytes sub = concat({dated(0x05, dates_2023), ascii(0x06, "SUB"), square(0), shape(0x09, 3, 0x0E, 4, two_points),
                              text, shape(0x2D, 6, 0x2E, 8, five_points), shape(0x15, 9, 0x2A, 10, one_point),
                              square(20), endstr});
    const Bytes lone = concat({dated(0x05, dates_2023), ascii(0x06, "LONE"), endstr});
    return concat({header, dated(0x01, dates_2023), ascii(0x02, "LIB"),
                   concat({{0x00, 0x14, 0x03, 0x05}, {0x3E, 0x41, 0x89, 0x37, 0x4B, 0xC6, 0xA7, 0xF0},
                           {0x39, 0x44, 0xB8, 0x2F, 0xA0, 0x9B, 0x5A, 0x54}}),
                   top, sub, lone, endlib});
}

// Where the first record of the largest length word starts.
std::pair<std::uint64_t, std::uint64_t> largest_record(const Bytes& stream) {
    std::pair<std::uint64_t, std::uint64_t> largest{0, 0};
    for (std::size_t at = 0; at + 4 <= stream.size();) {
        const std::size_t length = (stream[at] << 8) | stream[at + 1];
        if (length < 4) break;
        if (length > largest.first) largest = {length, at};
        at += length & ~1U;
    }
    return largest;
}

TEST_F(LayoutFacts, InfoTellsWhatTheRepairedStreamHolds) {
    // 70000 x 3 at steps that divide exactly: split into three arrays.
    const Bytes split_xy = xy3(0, 0, 700000, 0, 0, 15000);
    const Bytes sound = every_kind(colrow8(7, 3), split_xy);
    const Bytes defective = every_kind(colrow12(70000, 3), split_xy);
    struct Case {
        std::string name;
        Bytes data;
        std::string verdict;
        std::uint64_t arefs;
        std::uint64_t instances;
    };
    for (const Case& c : {Case{"sound.gds", sound, "sound", 1, 21},
                          Case{"defective.gds.gz", defective, "needs-repair", 3, 210000}}) {
        SCOPED_TRACE(c.name);
        const std::string at = file(c.name, c.data);
        const ToolRun run = run_tool({"--info", "--report=json", at});
        EXPECT_EQ(run.status, c.verdict == "sound" ? 0 : 1) << run.err;
        EXPECT_EQ(run.err, "");
        const std::size_t line_end = run.out.find('\n');
        ASSERT_NE(line_end, std::string::npos) << run.out;
        const nlohmann::json facts = nlohmann::json::parse(run.out.substr(0, line_end));
        EXPECT_EQ(facts["verdict"], c.verdict);
        EXPECT_EQ(facts["library"], "LIB");
        EXPECT_DOUBLE_EQ(facts["database_unit"].get<double>(), 1e-9);
        EXPECT_DOUBLE_EQ(facts["user_unit"].get<double>(), 1e-6);
        EXPECT_EQ(facts["dates"], nlohmann::json::parse("[[2023,7,14,9,30,5],[2023,7,15,10,0,0]]"));
        EXPECT_EQ(facts["structures"], 3);
        EXPECT_EQ(facts["top_structures"], nlohmann::json::parse(R"(["TOP","LONE"])"));
        EXPECT_EQ(facts["top_structures_total"], 2);
        EXPECT_EQ(facts["layers"], nlohmann::json::parse("[[1,2],[3,4],[5,7],[6,8],[9,10]]"));
        EXPECT_EQ(facts["layers_truncated"], false);
        EXPECT_EQ(facts["elements"], nlohmann::json::parse(R"({"boundary":2,"path":1,"sref":1,"aref":)" +
                                                           std::to_string(c.arefs) +
                                                           R"(,"text":1,"box":1,"node":1})"));
        EXPECT_EQ(facts["array_instances"], c.instances);
        // Where it stands in the stream as strmfix writes it.
        ASSERT_EQ(run_tool({at, path("written.gds")}).status, 0);
        const auto [length, offset] = largest_record(read_file(path("written.gds")));
        EXPECT_EQ(facts["largest_record"], nlohmann::json({{"length", length}, {"offset", offset}}));
        EXPECT_NE(run.out.find("\n{\"summary\":{\"version\":1,\"files\":1,"), std::string::npos) << run.out;
    }
}

TEST_F(LayoutFacts, InfoInTextFromStandardInputAndForFilesInTrouble) {
    const Bytes sound = every_kind(colrow8(7, 3), xy3(0, 0, 70, 0, 0, 15));
    const std::string at = file("lib.gds.gz", sound);
    const auto [length, offset] = largest_record(sound);
    const ToolRun piped = shell(strmfix_program() + " --info - < " + at);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, "standard input:\n"
                         "  verdict: sound\n"
                         "  library: LIB\n"
                         "  units: user unit 1e-06 m, database unit 1e-09 m\n"
                         "  dates: modified 2023-07-14T09:30:05, accessed 2023-07-15T10:00:00\n"
                         "  structures: 3, top structures 2 (TOP LONE)\n"
                         "  layers: 5 (1/2 3/4 5/7 6/8 9/10)\n"
                         "  elements: boundary 2, path 1, sref 1, aref 1, text 1, box 1, node 1\n"
                         "  array instances: 21\n"
                         "  largest record: " +
                             std::to_string(length) + " bytes at byte " + std::to_string(offset) + "\n");
    // A file missing and one cut short: in trouble, as --check tells them,
    // with --check's summary and status.
    const std::string cut = file("cut.gds", without_last(sound, 10));
    const ToolRun run = run_tool({"--info", path("missing.gds"), cut});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.out.find(path("missing.gds") + ":\n  verdict: in trouble: No such file or directory\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(cut + ":\n  verdict: in trouble: input ends at byte " + std::to_string(sound.size() - 10)),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\n  library: LIB\n"), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with("2 files checked: 0 sound, 0 to repair, 2 in trouble\n")) << run.out;
    // JUnit and another kind of run are refused, with --check's status.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--info", "--report=junit", at}, {"--hash", "--info", at}}) {
        const ToolRun refused = run_tool(args);
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_TRUE(refused.err.starts_with("strmfix: ")) << refused.err;
    }
}

TEST_F(LayoutFacts, InfoListsTheFirstHundredLayersInTextAndAllInJson) {
    Bytes shapes;
    for (std::uint16_t layer = 0; layer < 150; ++layer)
        shapes = concat({shapes, shape(0x08, static_cast<std::uint16_t>(149 - layer), 0x0E, 3, five_points)});
    const std::string at = file("layers.gds", concat({header, dated(0x01, no_dates), ascii(0x02, "L"),
                                                      dated(0x05, no_dates), ascii(0x06, "A"), shapes, endstr, endlib}));
    std::string listed = "  layers: 150 (";
    for (int layer = 0; layer < 100; ++layer) listed += std::to_string(layer) + "/3 ";
    ToolRun run = run_tool({"--info", at});
    EXPECT_NE(run.out.find(listed + "...)\n"), std::string::npos) << run.out;
    run = run_tool({"--info", "--report=json", at});
    const nlohmann::json facts = nlohmann::json::parse(run.out.substr(0, run.out.find('\n')));
    ASSERT_EQ(facts["layers"].size(), 150U);
    EXPECT_EQ(facts["layers"][149], nlohmann::json::parse("[149,3]"));
    EXPECT_EQ(facts["library"], "L");
    EXPECT_EQ(facts["user_unit"], nullptr);
    EXPECT_EQ(facts["elements"]["boundary"], 150);
}

TEST_F(LayoutFacts, InfoInStretchesTellsWhatOneStreamTells) {
    // A raw file of 12 MiB is walked in stretches side by side on two
    // threads (standard input too, when it is the file); through a pipe it
    // is one stream. Arrays split and kept, and
    // the facts of both alike.
    const std::string at = path("big.gds");
    ASSERT_NO_FATAL_FAILURE(generate_layout(
        {.defective = at, .seed = 5, .size = "12M", .aref_every = 10, .max_count = 65535, .extra = {"--array-variety"}}));
    // A last structure, in the last stretch, with the largest record and a
    // layer of its own.
    Bytes layout = read_file(at);
    Bytes many_points = concat({word(4 + 8 * 500), {0x10, 0x03}});
    for (int k = 0; k < 500; ++k) many_points = concat({many_points, int4(static_cast<std::uint32_t>(k)), int4(0)});
    const Bytes late = concat({dated(0x05, no_dates), ascii(0x06, "LATE"), shape(0x08, 999, 0x0E, 9, many_points), endstr});
    ASSERT_EQ(Bytes(layout.end() - 4, layout.end()), endlib); // gdsgen pads only when asked
    layout.insert(layout.end() - 4, late.begin(), late.end());
    write_file(at, layout);
    const auto facts_of = [](const ToolRun& run) {
        nlohmann::json facts = nlohmann::json::parse(run.out.substr(0, run.out.find('\n')));
        for (const char* told_apart : {"file", "problems"}) facts.erase(told_apart);
        return facts;
    };
    const ToolRun stretches = run_tool({"--info", "--report=json", "-T2", at});
    const ToolRun stream = shell("cat " + at + " | " + strmfix_program() + " --info --report=json - 2>/dev/null");
    EXPECT_EQ(stretches.status, 1);
    EXPECT_EQ(stream.status, 1);
    const nlohmann::json told = facts_of(stretches);
    EXPECT_GT(told["elements"]["aref"].get<std::uint64_t>(), told["repairs"].get<std::uint64_t>() / 2);
    EXPECT_EQ(told["largest_record"]["length"], 4 + 8 * 500);
    ASSERT_FALSE(told["layers"].empty());
    EXPECT_EQ(told["layers"].back(), nlohmann::json::parse("[999,9]"));
    EXPECT_EQ(told, facts_of(stream));
}

} // namespace
} // namespace strmfix::testing
