// Installing: `cmake --install` into a fresh prefix, the man page as man(1)
// renders it, and the Debian package that `cpack -G DEB` builds.
#include "cli/command_line_messages.hpp"
#include "cli_fixtures.hpp"
#include "io/messages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <span>
#include <sstream>
#include <string>

namespace strmfix::testing {
namespace {

const std::string man_page = std::string(STRMFIX_SOURCE_DIR) + "/man/strmfix.1";

// Building the tool alone must not need what only the tests use.
TEST(Install, BuildsWithoutTheTestsOrGoogleTest) {
    TempDir build;
    ToolOptions cmake;
    cmake.program = CMAKE_COMMAND;
    const ToolRun configure = run_tool({"-S", STRMFIX_SOURCE_DIR, "-B", build.path().string(), "-DSTRMFIX_TESTS=OFF",
                                        "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"},
                                       cmake);
    ASSERT_EQ(configure.status, 0) << configure.out << configure.err;
    const ToolRun built = run_tool({"--build", build.path().string(), "--target", "strmfix", "-j2"}, cmake);
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    ToolOptions version;
    version.program = (build.path() / "strmfix").string();
    EXPECT_EQ(run_tool({"--version"}, version).out, "strmfix " STRMFIX_VERSION "\n");
}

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
    std::size_t uses = 0;
    for (const auto& entry : fs::recursive_directory_iterator(std::string(STRMFIX_SOURCE_DIR) + "/src")) {
        const fs::path& path = entry.path();
        if (path.extension() != ".cpp" && path.extension() != ".hpp") continue;
        if (path.filename() == "messages.hpp" || path.filename() == "command_line_messages.hpp") continue;
        std::ifstream file(path);
        const std::string source{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        for (auto match = std::sregex_iterator(source.begin(), source.end(), literal_message);
             match != std::sregex_iterator(); ++match) {
            const auto line = 1 + std::count(source.begin(), source.begin() + match->position(), '\n');
            ADD_FAILURE() << path.string() << ":" << line
                          << ": a message text written out; put it in io/messages.hpp or cli/command_line_messages.hpp";
        }
        for (std::size_t at = source.find("messages::"); at != std::string::npos; at = source.find("messages::", at + 1))
            ++uses;
    }
    // The pattern looks where the messages are: they are there, from the list.
    EXPECT_GE(uses, std::size(messages::every_message_text) + std::size(messages::every_command_line_text));
}

TEST(DebianPackage, HoldsTheBinaryAndTheManPageAndNeedsTheGzipLibraries) {
    TempDir out;
    ToolOptions cpack;
    cpack.program = CPACK_COMMAND;
    const ToolRun build = run_tool({"--config", std::string(STRMFIX_BUILD_DIR) + "/CPackConfig.cmake", "-G", "DEB",
                                    "-B", out.path().string()},
                                   cpack);
    ASSERT_EQ(build.status, 0) << build.out << build.err;
    fs::path deb;
    for (const auto& entry : fs::directory_iterator(out.path()))
        if (entry.path().extension() == ".deb") deb = entry.path();
    ASSERT_FALSE(deb.empty());

    const ToolRun contents = shell("dpkg-deb -c " + deb.string());
    EXPECT_EQ(contents.status, 0);
    EXPECT_NE(contents.out.find("./usr/bin/strmfix\n"), std::string::npos) << contents.out;
    EXPECT_NE(contents.out.find("./usr/share/man/man1/strmfix.1"), std::string::npos) << contents.out;
    EXPECT_NE(contents.out.find("./usr/share/strmfix/report-v1.schema.json"), std::string::npos) << contents.out;
    // The JUnit report is written by the program: no module, no XML library to depend on.
    EXPECT_EQ(contents.out.find(".so"), std::string::npos) << contents.out;
    const ToolRun depends = shell("dpkg-deb -f " + deb.string() + " Depends Maintainer Package");
    EXPECT_NE(depends.out.find("libdeflate0"), std::string::npos) << depends.out;
    EXPECT_NE(depends.out.find("libisal2"), std::string::npos) << depends.out;
    EXPECT_EQ(depends.out.find("libpugixml"), std::string::npos) << depends.out;
    EXPECT_NE(depends.out.find("Package: strmfix"), std::string::npos) << depends.out;
}

} // namespace
} // namespace strmfix::testing
