// libFuzzer target: arbitrary bytes through StreamFacts, fed in slices
// whose lengths the first byte chooses, compared with the plain model that
// reads the whole stream at once (tests/facts_model.hpp). Any difference
// aborts, so libFuzzer keeps the input.
#include "facts_model.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace strmfix;
    using namespace strmfix::testing;
    if (size == 0) return 0;
    const std::size_t most = 1 + data[0] % 64;
    const FactsBytes stream(data + 1, data + size);
    StreamFacts facts;
    std::size_t step = 0;
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t piece = std::min(stream.size() - at, 1 + (step++ * 7 + data[0]) % most);
        facts.feed(std::as_bytes(std::span(stream.data() + at, piece)));
        at += piece;
    }
    if (!(told(facts) == model(stream))) {
        std::fprintf(stderr, "StreamFacts differs from the model (slices up to %zu bytes)\n", most);
        std::abort();
    }
    return 0;
}
