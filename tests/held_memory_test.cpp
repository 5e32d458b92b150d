// Peak memory of copies that hold AREF elements of 1 MiB back across the read
// blocks. A hundred such elements, walked by the model as well, make it slow,
// so it runs in the thorough tier alone (label `slow`).
#include "cli_fixtures.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace strmfix::testing {
namespace {

// Elements of 1 MiB held back across the read blocks, split or walked again,
// and an array split into 65,539 arrays under --max-split; and a hundred such
// elements, split or kept at their last record: the output is the model's,
// and peak memory stays within the targets (raw 8 MiB, compressed 16 MiB).
TEST(HeldBackElements, OutputAsTheModelSaysWithinTheMemoryTargets) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory is not the tool's: the bound holds for unsanitized builds";
#endif
    // Elements of 1 MiB and `extra` bytes with 4-byte counts, `last` their last record before ENDEL.
    const auto element = [](std::ptrdiff_t extra, const Bytes& last) {
        return mebibyte_element(extra, colrow12(40000, 3), last);
    };
    // A PROPATTR of INT4 as the element's last record: it is held to its end, then kept.
    const Bytes propattr_int4 = {0x00, 0x08, 0x2B, 0x03, 0x00, 0x00, 0x00, 0x07};
    Bytes few = header;
    for (int i = 0; i < 3; ++i) few = concat({few, element(0, {}), boundary, element(2, {})});
    few = concat({few, aref_element(sname, colrow12(2147483647, 1), xy3(10, 20, 10, 20, 10, 25), {}), endlib});
    Bytes hundred = header;
    const Bytes split = element(-200, {}), kept = element(-200, propattr_int4);
    for (int i = 0; i < 50; ++i) hundred = concat({hundred, split, kept});
    hundred = concat({hundred, endlib});
    struct Case {
        const char* name;
        const Bytes& input;
        std::uint64_t max_split;
    };
    TempDir dir;
    for (const Case& c : {Case{"a few, and one of 65,539 arrays", few, 65539}, Case{"a hundred", hundred, 1024}}) {
        SCOPED_TRACE(c.name);
        const OracleResult want = oracle_walk(c.input, {.max_arrays = c.max_split});
        ASSERT_FALSE(want.too_large);
        write_file(dir / "in.gds", c.input);
        for (const std::string out : {"out.gds", "out.gds.gz"}) {
            SCOPED_TRACE(out);
            // Timed by /usr/bin/time: a child forked from this test would count
            // the test's own memory in its peak.
            const ToolRun run = shell("/usr/bin/time -f %M -o " + dir / "rss" + " " + strmfix_program() +
                                      " --max-split=" + std::to_string(c.max_split) + " " + dir / "in.gds" + " " +
                                      dir / out);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, notices_for(want.repairs.size()));
            EXPECT_TRUE(shell("gzip -dcf " + dir / out).out == text_of(want.output));
            const long peak_kib = std::stol(text_of(read_file(dir / "rss")));
            EXPECT_LT(peak_kib, (out.ends_with(".gz") ? 16 : 8) * 1024);
            std::cout << out << ": peak memory of strmfix " << peak_kib << " KiB\n";
        }
    }
}

} // namespace
} // namespace strmfix::testing
