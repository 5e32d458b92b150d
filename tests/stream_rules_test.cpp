// The stream's rules on the real binary: small libraries with one fault
// each (a record over 32,767 bytes, a date that is no date, structures
// defined twice or never, names with NUL padding or odd bytes, zero padding
// after ENDLIB), told in text, JSON and JUnit, with the status each run
// gives with and without --strict; and the two mends, --set-dates and
// --trim-after-endlib.
#include "cli_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace strmfix::testing {
namespace {

// Records of a library, byte by byte.
Bytes dated(std::uint8_t type, std::vector<std::uint16_t> words) {
    // The length word is fixed at 0x1C (28 bytes): the 4 header bytes plus twelve 2-byte words.
    // The bytes therefore agree with that length only when `words` holds exactly twelve values,
    // which is two six-word times.
    Bytes record = {0x00, 0x1C, type, 0x02};
    for (const std::uint16_t w : words) record = concat({record, word(w)});
    return record;
}
// Each six-word time is year, month, day, hour, minute, second, and the two times are the same. So
// index 3 is the first time's hour and index 7 the second time's month, as cases() relies on.
const std::vector<std::uint16_t> sound_dates = {2023, 7, 14, 9, 30, 5, 2023, 7, 14, 9, 30, 5};
// Record type 0x01 is BGNLIB and 0x05 is BGNSTR. with_dates looks for these two types, at this
// 28-byte length and data type 0x02.
Bytes bgnlib(const std::vector<std::uint16_t>& words = sound_dates) { return dated(0x01, words); }
Bytes bgnstr(const std::vector<std::uint16_t>& words = sound_dates) { return dated(0x05, words); }
// An ASCII record, padded to even length with one NUL.
Bytes ascii(std::uint8_t type, const std::string& text) {
    // The length counts the pad byte. For "LIB" (3 bytes) it is 4 + 3 + 1 = 8, and data type 0x06
    // marks ASCII.
    Bytes record = concat({word(static_cast<std::uint16_t>(4 + text.size() + text.size() % 2)), Bytes{type, 0x06}});
    record.insert(record.end(), text.begin(), text.end());
    // Only an odd-length text gets the pad byte, so every record stays a whole number of 2-byte
    // words.
    if (text.size() % 2 == 1) record.push_back(0);
    return record;
}
// Record type 0x06 is STRNAME, used right after BGNSTR. Record type 0x12 is SNAME, used inside an
// SREF.
Bytes strname(const std::string& name) { return ascii(0x06, name); }
Bytes sname_of(const std::string& name) { return ascii(0x12, name); }
const Bytes libname = ascii(0x02, "LIB");
// A UNITS record of 0x14 = 20 bytes: 4 header bytes and 16 bytes of data type 0x05, here two
// 8-byte reals left zero.
const Bytes units = concat({{0x00, 0x14, 0x03, 0x05}, zeros(16)});
const Bytes endstr = {0x00, 0x04, 0x07, 0x00};
Bytes sref(const std::string& name) {
    // An SREF record with no data, its SNAME, then an XY record of 12 bytes (data type 0x03, two
    // 4-byte integers) holding the single point (10, 20), then ENDEL.
    return concat({{0x00, 0x04, 0x0A, 0x00}, sname_of(name), {0x00, 0x0C, 0x10, 0x03}, int4(10), int4(20), endel});
}
// `begin` defaults to a sound BGNSTR, so a case can swap in one with a bad date and leave the rest
// of the structure the same.
Bytes structure(const std::string& name, const Bytes& body, const Bytes& begin = bgnstr()) {
    return concat({begin, strname(name), body, endstr});
}
// HEADER, BGNLIB, LIBNAME, UNITS, the structures, ENDLIB.
Bytes library(const Bytes& structures, const Bytes& begin = bgnlib()) {
    // A library with `begin` as its BGNLIB, so the "no dates" and "BGNLIB date" cases change only
    // that record.
    return concat({header, begin, libname, units, structures, endlib});
}
// TOP refers to SUB; SUB holds a square.
Bytes sound_structures() { return concat({structure("TOP", sref("SUB")), structure("SUB", boundary)}); }
// A record of 40,000 bytes (a STRING, of no element): over 32,767.
const Bytes long_record = concat({word(40000), Bytes{0x19, 0x06}, Bytes(39996, 'A')});

struct Finding {
    std::string kind;
    std::string severity;
    // The byte offset the tool reports for the finding, the N of "(at byte N)".
    std::uint64_t offset;
    std::string text; // the message after the file's name, before "(at byte N)"
};

struct Case {
    std::string name;
    Bytes input;
    std::vector<Finding> findings;
};

std::vector<Case> cases() {
    const Bytes prefix = concat({header, bgnlib(), libname, units});
    // The prefix is HEADER, BGNLIB, LIBNAME and UNITS. Its size is the offset of the first BGNSTR,
    // the point every structure offset below counts from.
    const std::uint64_t first = prefix.size(); // where the first structure starts
    const std::uint64_t top_size = structure("TOP", sref("SUB")).size();
    std::vector<std::uint16_t> month_13 = sound_dates;
    // Month 13 goes in the second time only; the first time stays a calendar time.
    month_13[7] = 13;
    std::vector<std::uint16_t> hour_24 = sound_dates;
    // Hour 24 goes in the first time; hours run from 0 to 23.
    hour_24[3] = 24;
    // Offsets are built from record sizes. 28 is a BGNSTR and 8 is the STRNAME "TOP" (4 + 3 + 1
    // pad). So "long record" points just past TOP's SREF. "defined twice" and "space in a name"
    // point at the third structure's STRNAME. "never defined" points at the SNAME of the second
    // SREF, 4 bytes past its SREF record.
    return {
        {"sound", library(sound_structures()), {}},
        {"no dates", library(sound_structures(), bgnlib(std::vector<std::uint16_t>(12, 0))), {}},
        {"long record",
         library(concat({structure("TOP", concat({sref("SUB"), long_record})), structure("SUB", boundary)})),
         {{"long-record", "warning", first + 28 + 8 + sref("SUB").size(),
           "record of 40000 bytes, over 32767: readers taking its length word as signed misread it"}}},
        {"BGNLIB date", library(sound_structures(), bgnlib(hour_24)),
         {{"bad-date", "warning", header.size(), "BGNLIB date is no calendar time"}}},
        {"BGNSTR date", library(concat({structure("TOP", sref("SUB"), bgnstr(month_13)), structure("SUB", boundary)})),
         {{"bad-date", "warning", first, "BGNSTR date is no calendar time"}}},
        {"defined twice", library(concat({sound_structures(), structure("SUB", boundary)})),
         {{"duplicate-structure", "warning", first + top_size + structure("SUB", boundary).size() + 28,
           "structure SUB defined again"}}},
        {"never defined", library(concat({structure("TOP", concat({sref("SUB"), sref("GONE")})), structure("SUB", boundary)})),
         {{"undefined-structure", "warning", first + 28 + 8 + sref("SUB").size() + 4,
           "structure GONE referred to but never defined"}}},
        {"NUL padding", library(concat({structure("TOP", sref("SUB")), structure(std::string("SUB\0\0\0", 6), boundary)})),
         {{"name-padding", "warning", first + top_size + 28, "structure name SUB has a NUL before its last byte"}}},
        {"space in a name", library(concat({sound_structures(), structure("MY CELL", boundary)})),
         {{"name-characters", "warning", first + top_size + structure("SUB", boundary).size() + 28,
           "structure name 'MY CELL' has bytes outside 0x21-0x7E"}}},
        {"padding after ENDLIB", concat({library(sound_structures()), zeros(1024)}),
         {{"padding-after-endlib", "info", library(sound_structures()).size(),
           "1024 bytes of zero padding after ENDLIB"}}},
    };
}

// `dir` is declared before `in` and `out`, so it is built first. The two paths are computed from
// it during member initialization.
class StreamRules : public ::testing::Test {
protected:
    TempDir dir;
    const std::string in = dir / "in.gds";
    const std::string out = dir / "out.gds";
};

// The exact text line the tool writes to standard error for a finding. JSON messages and JUnit
// text are compared against it too.
std::string located_line(const std::string& file, const Finding& f) {
    return "strmfix: " + file + ": " + f.text + " (at byte " + std::to_string(f.offset) + ")\n";
}

TEST_F(StreamRules, EachFaultInTextJsonAndJunitWithAndWithoutStrict) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        write_file(in, c.input);
        std::string lines;
        for (const Finding& f : c.findings) lines += located_line(in, f);
        // Each case has at most one finding, so the first finding's severity decides. "padding
        // after ENDLIB" is the only info case.
        const bool warns = !c.findings.empty() && c.findings[0].severity == "warning";
        for (const bool strict : {false, true}) {
            SCOPED_TRACE(strict ? "--strict" : "not strict");
            const std::vector<std::string> strict_arg = strict ? std::vector<std::string>{"--strict"}
                                                               : std::vector<std::string>{};
            // --strict is put before the other arguments, ahead of the input and output paths.
            const auto with = [&](std::vector<std::string> args) {
                args.insert(args.begin(), strict_arg.begin(), strict_arg.end());
                return args;
            };
            // Status 1 only when --strict meets a warning. An info finding gives status 0 even
            // under --strict.
            const int counted = strict && warns ? 1 : 0;

            // --check: the line, the findings on standard error.
            ToolRun run = run_tool(with({"--check", in}));
            EXPECT_EQ(run.status, counted);
            EXPECT_EQ(run.err, lines);
            EXPECT_EQ(run.out, in + ": " + (counted ? "1 warning, which --strict counts" : "sound") + "\n");

            // A copy: the findings on standard error, the output as the input.
            run = run_tool(with({in, out}));
            EXPECT_EQ(run.status, counted);
            EXPECT_EQ(run.err, lines);
            // Findings never change the copy: its bytes match the input, faults included.
            EXPECT_EQ(read_file(out), c.input);

            // JSON: each finding a problem; the verdict and status as above.
            run = run_tool(with({"--check", "--report=json", in}));
            EXPECT_EQ(run.status, counted);
            // The JSON report is two lines: the file's object first, then an object holding
            // "summary".
            const std::size_t line_end = run.out.find('\n');
            ASSERT_NE(line_end, std::string::npos);
            const nlohmann::json file = nlohmann::json::parse(run.out.substr(0, line_end));
            const nlohmann::json summary = nlohmann::json::parse(run.out.substr(line_end + 1))["summary"];
            EXPECT_EQ(file["verdict"], counted ? "needs-repair" : "sound");
            ASSERT_EQ(file["problems"].size(), c.findings.size());
            for (std::size_t k = 0; k < c.findings.size(); ++k) {
                EXPECT_EQ(file["problems"][k]["kind"], c.findings[k].kind);
                EXPECT_EQ(file["problems"][k]["severity"], c.findings[k].severity);
                EXPECT_EQ(file["problems"][k]["offset"], c.findings[k].offset);
                // The message is the whole located line without its newline, file name and offset
                // included.
                EXPECT_EQ(file["problems"][k]["message"].get<std::string>() + "\n", located_line(in, c.findings[k]));
            }
            EXPECT_EQ(summary["warnings"], warns ? 1 : 0);
            // The info count is 1 only for a case whose single finding is not a warning.
            EXPECT_EQ(summary["info"], !c.findings.empty() && !warns ? 1 : 0);
            EXPECT_EQ(summary["status"], counted);

            // JUnit: a warning fails its test case only with --strict.
            run = run_tool(with({"--check", "--report=junit", in}));
            EXPECT_EQ(run.status, counted);
            // A <failure element appears only when --strict counts a warning.
            EXPECT_EQ(run.out.find("<failure") != std::string::npos, counted == 1) << run.out;
            // The finding's line is in every test case's text, failed or not.
            for (const Finding& f : c.findings) EXPECT_NE(run.out.find(located_line(in, f)), std::string::npos) << run.out;
            // A copy's test case fails with the warning's own kind.
            run = run_tool(with({"--report=junit", in, out}));
            EXPECT_EQ(run.status, counted);
            // Without a warning the search is for an empty type="", which the assertion expects to
            // be absent, since `counted` is then 0.
            EXPECT_EQ(run.out.find("<failure type=\"" + (warns ? c.findings[0].kind : "") + "\"") != std::string::npos,
                      counted == 1)
                << run.out;
        }
    }
}

TEST_F(StreamRules, StructuresAndTopStructuresInJson) {
    // TOP and OTHER are referred to by none; SUB by TOP.
    write_file(in, library(concat({sound_structures(), structure("OTHER", boundary)})));
    const ToolRun run = run_tool({"--check", "--report=json", in});
    EXPECT_EQ(run.status, 0);
    const nlohmann::json file = nlohmann::json::parse(run.out.substr(0, run.out.find('\n')));
    EXPECT_EQ(file["structures"], 3);
    // Structures no other structure refers to, in the order they are defined; SUB is left out
    // because TOP refers to it.
    EXPECT_EQ(file["top_structures"], nlohmann::json::array({"TOP", "OTHER"}));
    EXPECT_EQ(file["top_structures_total"], 2);
}

TEST_F(StreamRules, FirstFiveOfEachKindThenACount) {
    Bytes structures;
    // Seven names "S0 " to "S6 ", each ending in a space and so each a name-characters finding.
    // With 3 bytes each, they also get a trailing NUL pad.
    for (int k = 0; k < 7; ++k) structures = concat({structures, structure(std::string("S") + char('0' + k) + " ", boundary)});
    write_file(in, library(structures));
    const ToolRun run = run_tool({"--check", in});
    EXPECT_EQ(run.status, 0);
    std::size_t lines = 0;
    for (const char ch : run.err) lines += ch == '\n';
    // Five finding lines plus the one line that gives the total.
    EXPECT_EQ(lines, 6U) << run.err;
    EXPECT_NE(run.err.find("strmfix: " + in + ": 7 name-characters findings in all; only the first 5 are shown\n"),
              std::string::npos)
        << run.err;
}

TEST_F(StreamRules, InPlaceWithStrictFailsAndLeavesTheFileAsItWas) {
    write_file(in, library(concat({sound_structures(), structure("SUB", boundary)})));
    struct stat before = {};
    ASSERT_EQ(::stat(in.c_str(), &before), 0);
    // The SUB defined twice is a warning, which --strict counts as a failure.
    const ToolRun run = run_tool({"--in-place", "--strict", in});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(": structure SUB defined again (at byte "), std::string::npos) << run.err;
    struct stat after = {};
    ASSERT_EQ(::stat(in.c_str(), &after), 0);
    // The same inode shows the file was not replaced by another one.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Without --strict the same warning leaves status 0.
    EXPECT_EQ(run_tool({"--in-place", in}).status, 0);
}

} // namespace
} // namespace strmfix::testing

namespace strmfix::testing {
namespace {

// A gzip file at `path` (ending in .gz) holding `data`, and what one holds.
void write_gzip(const std::string& path, const Bytes& data) {
    // `raw` is `path` without its ".gz". `gzip -f` turns it into `path` and removes `raw`,
    // overwriting any file already there.
    const std::string raw = path.substr(0, path.size() - 3);
    write_file(raw, data);
    ASSERT_EQ(shell("gzip -f " + raw).status, 0);
}
Bytes gunzip(const std::string& path) {
    // `gzip -dc` writes the decompressed bytes to standard output and leaves the file in place.
    const ToolRun run = shell("gzip -dc " + path);
    return {run.out.begin(), run.out.end()};
}

// `input` with every BGNLIB and BGNSTR of 28 bytes holding `date` twice.
Bytes with_dates(Bytes input, const std::vector<std::uint16_t>& date) {
    // The loop walks the records while a whole 4-byte header fits in what is left.
    for (std::size_t at = 0; at + 4 <= input.size();) {
        const std::size_t length = (input[at] << 8) | input[at + 1];
        // Only 28-byte BGNLIB (0x01) or BGNSTR (0x05) records of data type 0x02 are rewritten. Any
        // other record is stepped over unchanged.
        if (length == 28 && (input[at + 2] == 0x01 || input[at + 2] == 0x05) && input[at + 3] == 0x02)
            for (std::size_t k = 0; k < 12; ++k) {
                // `k % 6` writes the same six-word date into both times, high byte first.
                input[at + 4 + 2 * k] = static_cast<std::uint8_t>(date[k % 6] >> 8);
                input[at + 5 + 2 * k] = static_cast<std::uint8_t>(date[k % 6]);
            }
        // A length below 4 would step back or not move at all, so the walk stops there.
        if (length < 4) break;
        // An odd length is rounded down to even: 29 steps 28 bytes.
        at += length & ~1U;
    }
    return input;
}

TEST_F(StreamRules, SetDatesSetsEveryDateAndNothingElse) {
    const Bytes input = library(sound_structures());
    struct Case {
        std::string when;
        std::vector<std::uint16_t> date;
    };
    // @1700000000 is 2023-11-14 22:13:20 UTC. @971890963199 is the last second of year 32767, the
    // highest year a signed date word holds. 2024-02-29 checks a leap day.
    for (const Case& c : {Case{"@0", {1970, 1, 1, 0, 0, 0}}, Case{"@1700000000", {2023, 11, 14, 22, 13, 20}},
                          Case{"2024-02-29T23:59:59", {2024, 2, 29, 23, 59, 59}},
                          Case{"@971890963199", {32767, 12, 31, 23, 59, 59}}}) {
        SCOPED_TRACE(c.when);
        write_file(in, input);
        ToolRun run = run_tool({"--set-dates=" + c.when, in, out});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(read_file(out), with_dates(input, c.date));
        // --check: 3 records whose dates differ, then none.
        run = run_tool({"--check", "--set-dates=" + c.when, in});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, in + ": 3 BGNLIB and BGNSTR records to date\n");
        EXPECT_EQ(run_tool({"--check", "--set-dates=" + c.when, out}).status, 0);
    }
}

TEST_F(StreamRules, SetDatesInPlaceRewritesOnceAndThenLeavesTheFile) {
    const Bytes input = library(sound_structures());
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "gzip" : "raw");
        const std::string file = dir / (compressed ? "lib.gds.gz" : "lib.gds");
        if (compressed) write_gzip(file, input);
        else write_file(file, input);
        // The gzip file is rewritten and stays gzip, as gunzip() below reads it back.
        ToolRun run = run_tool({"--in-place", "--set-dates=@1700000000", file});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, file + ": 3 BGNLIB and BGNSTR records dated\n");
        const Bytes dated = with_dates(input, {2023, 11, 14, 22, 13, 20});
        EXPECT_EQ(compressed ? gunzip(file) : read_file(file), dated);
        struct stat before = {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        // The same instant in the other syntax finds nothing to change. The run prints nothing and
        // leaves the inode and the modification time as they were.
        run = run_tool({"--in-place", "--set-dates=2023-11-14T22:13:20", file});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
        struct stat after = {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
}

TEST_F(StreamRules, AnyOtherWhenIsAUsageErrorAndNothingIsWritten) {
    const Bytes input = library(sound_structures());
    // "2023-02-29" is not a leap day, and "T24" is past the last hour. The last two values are one
    // second after year 32767 ends and one second before year 0 begins.
    for (const std::string when : {"", "0", "@", "@x", "@+5", "@1e9", "2023-13-01T00:00:00", "2023-02-29T00:00:00",
                                   "2023-01-01T24:00:00", "2023-01-01 00:00:00", "2023-1-1T00:00:00", "yesterday",
                                   // The years a date's signed words cannot hold: after 32767, before 0.
                                   "@971890963200", "@-62167219201"}) {
        SCOPED_TRACE(when);
        write_file(in, input);
        // `out` is removed first, so the exists() check below sees only what this run wrote.
        std::filesystem::remove(out);
        ToolRun run = run_tool({"--set-dates=" + when, in, out});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("option --set-dates needs @SECONDS or YYYY-MM-DDTHH:MM:SS (UTC), not"), std::string::npos)
            << run.err;
        EXPECT_FALSE(std::filesystem::exists(out));
        run = run_tool({"--in-place", "--set-dates=" + when, in});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(read_file(in), input);
        // With --check the same usage error gives status 2, not 1.
        EXPECT_EQ(run_tool({"--check", "--set-dates=" + when, in}).status, 2);
    }
}

TEST_F(StreamRules, TrimAfterEndlibDropsZeroPaddingOnly) {
    const Bytes library_bytes = library(sound_structures());
    // 2048 zero bytes after ENDLIB, all of which the option drops.
    const Bytes padded = concat({library_bytes, zeros(2048)});
    write_file(in, padded);
    ToolRun run = run_tool({"--trim-after-endlib", in, out});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(out), library_bytes);
    run = run_tool({"--check", "--trim-after-endlib", in});
    EXPECT_EQ(run.status, 1);
    // --check names the padding as something to drop and exits 1; on the trimmed output it exits
    // 0.
    EXPECT_EQ(run.out, in + ": zero padding after ENDLIB to drop\n");
    EXPECT_EQ(run_tool({"--check", "--trim-after-endlib", out}).status, 0);
    // Through gzip, in place.
    const std::string packed = dir / "padded.gds.gz";
    write_gzip(packed, padded);
    run = run_tool({"--in-place", "--trim-after-endlib", packed});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(gunzip(packed), library_bytes);
    // Data after the zero bytes stays a fault, copied as without the option.
    const Bytes junk = concat({library_bytes, zeros(300000), Bytes{1, 2, 3, 4}});
    write_file(in, junk);
    const ToolRun plain = run_tool({in, out});
    const Bytes plain_out = read_file(out);
    run = run_tool({"--trim-after-endlib", in, out});
    // The status, the messages and the output are all the same as a run without the option, and
    // the output is the input byte for byte.
    EXPECT_EQ(run.status, plain.status);
    EXPECT_EQ(run.err, plain.err);
    EXPECT_EQ(read_file(out), plain_out);
    EXPECT_EQ(plain_out, junk);
}

} // namespace
} // namespace strmfix::testing
