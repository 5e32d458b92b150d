// Building and packaging from scratch: the tool configured and built alone,
// without the test suites, and the Debian package that `cpack -G DEB`
// builds. Each runs a whole build or packaging step, so they run in the
// thorough tier alone (label `slow`).
#include "cli_fixtures.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace strmfix::testing {
namespace {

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
