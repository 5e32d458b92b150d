// libFuzzer target: arbitrary bytes through the real copier, served in slices
// into a sink and a walk shape that the first bytes choose, and through the
// walk in stretches starting where those slices fall, compared with the
// plain model of the walk, the findings of the stream's rules included. Any
// difference aborts with the description, so libFuzzer keeps the input.
#include "stretch_compare.hpp"
#include "walk_oracle.hpp"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace strmfix::testing;
    const FuzzCase c = decode_fuzz_case(data, size);
    const std::string diff = compare_with_oracle(c.input, c.setup);
    if (!diff.empty()) {
        std::fprintf(stderr, "copier and model differ: %s\n", diff.c_str());
        std::abort();
    }
    // The walk in stretches, starting where the slice sizes fall, on a
    // thread per stretch, all on one, or two taking turns (the input's size
    // chooses).
    const std::string stretch_diff = compare_stretches_with_oracle(c.input, fuzz_stretch_starts(c), c.setup.shape,
                                                                   nullptr, c.setup.rules, c.input.size() % 3);
    if (!stretch_diff.empty()) {
        std::fprintf(stderr, "walk in stretches and model differ: %s\n", stretch_diff.c_str());
        std::abort();
    }
    return 0;
}
