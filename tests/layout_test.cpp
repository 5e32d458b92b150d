// Whole layouts from the project's generator: the defective form, repaired,
// must equal the sound form byte for byte, with one notice per AREF; arrays
// too large for one COLROW come out as the generator split them.
#include "generated_layout.hpp"
#include "run_tool.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <ostream>
#include <string>

namespace strmfix::testing {
namespace {

struct LayoutCase {
    std::string name;
    std::vector<std::string> generator_args;
    // Arrays over 65535 without an exact split lose counts: status 1.
    bool may_lose_counts = false;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class GeneratedLayout : public ::testing::TestWithParam<LayoutCase> {};

Bytes without_padding(Bytes bytes) {
    while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
    return bytes;
}

TEST_P(GeneratedLayout, RepairEqualsTheSoundFormAndSecondRunChangesNothing) {
    TempDir dir;
    const std::string sound = dir / "sound.gds";
    const std::string defective = dir / "defective.gds";
    const std::string repaired = dir / "repaired.gds";
    const std::string again = dir / "again.gds";

    LayoutCounts generated;
    ASSERT_NO_FATAL_FAILURE(generated = generate_layout({.sound = sound,
                                                         .defective = defective,
                                                         .count_arefs = true,
                                                         .count_arrays = true,
                                                         .extra = GetParam().generator_args}));
    const std::uint64_t arefs = generated.arefs;
    const bool split = generated.arrays != arefs;

    const ToolRun repair = run_tool({defective, repaired});
    if (!GetParam().may_lose_counts) {
        EXPECT_EQ(repair.status, 0) << repair.err;
    }
    if (!split) {
        // A padded layout's zero padding after ENDLIB is told, as
        // information: ENDLIB's last byte is a zero too.
        const std::vector<std::string>& args = GetParam().generator_args;
        const Bytes input = read_file(defective);
        const std::size_t endlib_end = without_padding(input).size() + 1;
        const std::string padding =
            std::find(args.begin(), args.end(), "--pad") == args.end()
                ? ""
                : "strmfix: " + defective + ": " + std::to_string(input.size() - endlib_end) +
                      " bytes of zero padding after ENDLIB (at byte " + std::to_string(endlib_end) + ")\n";
        EXPECT_EQ(repair.err, padding);
    }
    EXPECT_EQ(repair.out, notices_for(arefs));
    // Each file is padded to its own block multiple, so padding lengths may
    // differ; the records must not, and each repair saves 4 bytes.
    EXPECT_EQ(without_padding(read_file(repaired)), without_padding(read_file(sound)));
    if (!split) {
        EXPECT_EQ(read_file(repaired).size(), read_file(defective).size() - 4 * arefs);
    }

    const ToolRun rerun = run_tool({repaired, again});
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(rerun.out, "");
    EXPECT_EQ(read_file(again), read_file(repaired));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, GeneratedLayout,
    ::testing::Values(LayoutCase{"small", {"--seed", "1", "--size", "16K"}},
                      LayoutCase{"padded", {"--seed", "2", "--size", "64K", "--pad"}},
                      LayoutCase{"many_arefs", {"--seed", "3", "--size", "256K", "--aref-every", "3"}},
                      LayoutCase{"large_counts", {"--seed", "4", "--size", "128K", "--aref-every", "5",
                                                  "--max-count", "65535", "--pad"}},
                      LayoutCase{"split_arrays_of_every_kind", {"--seed", "7", "--size", "1M", "--aref-every", "3",
                                                                "--max-count", "300000", "--array-variety"}, true},
                      LayoutCase{"no_aref", {"--seed", "5", "--size", "64K", "--aref-every", "0"}},
                      LayoutCase{"several_blocks", {"--seed", "6", "--size", "3M", "--aref-every", "50"}},
                      // Nothing but AREF elements, a repair every few dozen
                      // bytes, across blocks; then with arrays to split
                      // among them.
                      LayoutCase{"arefs_alone", {"--seed", "8", "--size", "1M", "--aref-every", "1"}},
                      LayoutCase{"arefs_alone_some_split",
                                 {"--seed", "9", "--size", "1M", "--aref-every", "1", "--max-count", "65535"}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

} // namespace
} // namespace strmfix::testing
