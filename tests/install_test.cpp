// Installing: `cmake --install` into a fresh prefix and the man page as man(1)
// renders it (building alone and the Debian package: package_test).
#include "cli/command_line_messages.hpp"
#include "cli_fixtures.hpp"
#include "files/file_messages.hpp"
#include "io/messages.hpp"
#include "walk/stream_rules.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>

namespace strmfix::testing {
namespace {

const std::string man_page = std::string(STRMFIX_SOURCE_DIR) + "/man/strmfix.1";

TEST(Install, PutsTheBinaryAndTheManPageUnderThePrefix) {
    TempDir prefix;
    ToolOptions cmake;
    cmake.program = CMAKE_COMMAND;
    const ToolRun install = run_tool({"--install", STRMFIX_BUILD_DIR, "--prefix", prefix.path().string()}, cmake);
    ASSERT_EQ(install.status, 0) << install.out << install.err;

    const fs::path binary = prefix.path() / "bin/strmfix";
    ASSERT_TRUE(fs::is_regular_file(binary));
    EXPECT_NE(fs::status(binary).permissions() & fs::perms::others_exec, fs::perms::none);
    ToolOptions installed;
    installed.program = binary.string();
    const ToolRun usage = run_tool({}, installed);
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.out, "strmfix inputfile outputfile");

    EXPECT_EQ(read_file(prefix.path() / "share/man/man1/strmfix.1"), read_file(man_page));

    // The installed program writes the JUnit report by itself: no module is installed.
    for (const auto& entry : fs::recursive_directory_iterator(prefix.path()))
        EXPECT_NE(entry.path().extension(), ".so") << entry.path();
    const ToolRun junit = run_tool({"--check", "--report=junit", "/dev/null"}, installed);
    EXPECT_EQ(junit.status, 2) << junit.err;
    EXPECT_TRUE(junit.out.starts_with("<?xml version=\"1.0\"")) << junit.out;
    EXPECT_NE(junit.out.find("<error type=\"empty\""), std::string::npos) << junit.out;
}

TEST(ManPage, RendersWithoutWarningsAndCoversEveryMessage) {
    const ToolRun man = shell("MANWIDTH=80 man --warnings -l " + man_page + " 2>&1 >/dev/null");
    EXPECT_EQ(man.status, 0);
    EXPECT_EQ(man.out, "");
    const ToolRun groff = shell("groff -man -ww -z " + man_page);
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.err, "");

    const ToolRun text = shell("MANWIDTH=200 man -l " + man_page);
    for (const char* part :
         {"SYNOPSIS", "EXIT STATUS", "EXAMPLES", "is the same file as", "is a terminal; will not write a stream there",
          "inside the record at byte", "do not fit in 16 bits", "corrupt gzip data (at compressed byte",
          "gzip stream ends early (at compressed byte", "data after the end of the gzip stream",
          "strmfix: standard output:", "/dev/null", ".gds.gz"}) {
        EXPECT_NE(text.out.find(part), std::string::npos) << part;
    }
}

// Runs of spaces and line ends as one space: a text that the page wraps
// still counts as there.
std::string single_spaced(std::string_view text) {
    std::string spaced;
    for (const char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t';
        if (space && (spaced.empty() || spaced.back() == ' ')) continue;
        spaced += space ? ' ' : c;
    }
    return spaced;
}

// Each text the messages are made of is in the page as man(1) shows it: a
// message added to the list cannot be left out of the page.
TEST(ManPage, DescribesEveryMessageText) {
    const ToolRun text = shell("MANWIDTH=1000 man -E ascii -l " + man_page + " 2>/dev/null");
    ASSERT_EQ(text.status, 0);
    const std::string page = single_spaced(text.out);
    for (const auto& texts : {std::span<const char* const>(messages::every_message_text),
                              std::span<const char* const>(messages::every_file_message_text),
                              std::span<const char* const>(messages::every_command_line_text)})
        for (const char* message : texts)
            EXPECT_NE(page.find(single_spaced(message)), std::string::npos) << "not in the man page: " << message;
}

// No message text is written out in src/ beside the list: a literal handed
// to a function that reports (fail, trouble, a file failure, a data fault,
// the console) would be a message the man page test cannot see.
TEST(ManPage, MessageTextsComeFromTheOneList) {
    const std::regex literal_message(
        R"((\b(fail|trouble|failure|usage_error)\s*\(|\bmessage\([^;]*,|\breturn\s*\{|push_back\(\{|_magic,)\s*")");
    for (const auto& entry : fs::recursive_directory_iterator(std::string(STRMFIX_SOURCE_DIR) + "/src")) {
        const fs::path& path = entry.path();
        if (path.extension() != ".cpp" && path.extension() != ".hpp") continue;
        if (path.filename() == "messages.hpp" || path.filename() == "file_messages.hpp" ||
            path.filename() == "command_line_messages.hpp")
            continue;
        std::ifstream file(path);
        const std::string source{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        for (auto match = std::sregex_iterator(source.begin(), source.end(), literal_message);
             match != std::sregex_iterator(); ++match) {
            const auto line = 1 + std::count(source.begin(), source.begin() + match->position(), '\n');
            ADD_FAILURE() << path.string() << ":" << line
                          << ": a message text written out; put it in io/messages.hpp, files/file_messages.hpp or cli/command_line_messages.hpp";
        }
    }
}

// Every message the golden cases saw the tool print (tests/cli-cases) is
// made of the listed texts that the man page describes, around names,
// numbers, options, "(at byte N)", the few words that put a count before
// its texts and the kinds of the stream's rules ("N long-record findings in
// all"): a message written out in src/ and missed by the pattern above
// still shows here as words of its own.
TEST(ManPage, EveryMessageSeenIsMadeOfTheListedTexts) {
    std::vector<std::string> texts;
    for (const auto& list : {std::span<const char* const>(messages::every_message_text),
                             std::span<const char* const>(messages::every_file_message_text),
                             std::span<const char* const>(messages::every_command_line_text)})
        texts.insert(texts.end(), list.begin(), list.end());
    std::sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    const std::regex name_or_quoted(R"([^\s:']*[./][^\s:']*|'[^']*')");
    const std::regex word(R"(-*[A-Za-z][A-Za-z-]*)");
    std::set<std::string> glue = {"COLROW", "record", "arrays", "at", "byte", "option"};
    for (std::size_t rule = 0; rule < stream_rule_count; ++rule)
        glue.emplace(rule_name(static_cast<StreamRule>(rule)));
    std::size_t lines = 0;
    for (const auto& entry : fs::directory_iterator(std::string(STRMFIX_SOURCE_DIR) + "/tests/cli-cases")) {
        if (!entry.path().string().ends_with(".stderr.exact")) continue;
        std::istringstream golden(text_of(read_file(entry.path())));
        for (std::string line; std::getline(golden, line);) {
            if (!line.starts_with("strmfix: ")) continue;
            ++lines;
            std::string rest = std::regex_replace(line.substr(9), name_or_quoted, " ");
            for (const std::string& text : texts)
                for (std::size_t at = rest.find(text); at != std::string::npos; at = rest.find(text))
                    rest = rest.substr(0, at) + " " + rest.substr(at + text.size());
            for (auto match = std::sregex_iterator(rest.begin(), rest.end(), word); match != std::sregex_iterator();
                 ++match) {
                const std::string found = match->str();
                if (found != "x" && !found.starts_with("-") && !glue.contains(found))
                    ADD_FAILURE() << entry.path().filename().string() << ": \"" << found
                                  << "\" is not from the listed texts in: " << line;
            }
        }
    }
    EXPECT_GT(lines, 100u) << "the golden cases' messages were not found";
}

} // namespace
} // namespace strmfix::testing
