// What StreamFacts gathers from a stream fed in pieces of any size, held to
// a plain model that reads the whole stream at once, record by record: on
// generated layouts of every shape and on random bytes.
#include "facts_model.hpp"
#include "generated_layout.hpp"
#include "run_tool.hpp"
#include "walk/stream_facts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>

namespace strmfix::testing {
namespace {

// StreamFacts fed `s` in pieces of 1 to `most` bytes.
Facts fed(const Bytes& s, std::size_t most, std::mt19937_64& random) {
    StreamFacts facts;
    for (std::size_t at = 0; at < s.size();) {
        const std::size_t size = std::min<std::size_t>(s.size() - at, 1 + random() % most);
        facts.feed(std::as_bytes(std::span(s.data() + at, size)));
        at += size;
    }
    return told(facts);
}

TEST(StreamFacts, PiecesOfAnySizeTellWhatTheWholeStreamTells) {
    TempDir dir;
    std::mt19937_64 random(5);
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, {"--sref-heavy", "--elements-per-structure", "20"}, {"--array-variety"}}) {
        const std::string sound = dir / "sound.gds";
        ASSERT_NO_FATAL_FAILURE(generate_layout({.sound = sound, .seed = 3, .size = "256K", .extra = extra}));
        const Bytes stream = read_file(sound);
        const Facts expected = model(stream);
        ASSERT_EQ(expected.library, "GDSGEN");
        ASSERT_GT(expected.layers.size(), 1U);
        for (const std::size_t most : {1, 3, 7, 64, 70000, 1 << 20}) {
            SCOPED_TRACE(most);
            EXPECT_TRUE(fed(stream, most, random) == expected);
        }
    }
    // Random bytes, and layouts with bytes changed here and there: every
    // record framed as the model frames it.
    for (int round = 0; round < 300; ++round) {
        Bytes stream(1 + random() % 3000);
        for (auto& byte : stream) byte = static_cast<std::uint8_t>(random() % 4 == 0 ? random() : random() % 0x30);
        for (std::size_t at = 0; at + 1 < stream.size(); at += 2 + 2 * (random() % 10)) stream[at] = 0;
        SCOPED_TRACE(round);
        const Facts expected = model(stream);
        EXPECT_TRUE(fed(stream, 1 + random() % 40, random) == expected);
    }
}

// A record: its length word, type, data type and data words.
void put_record(Bytes& s, std::uint8_t type, std::uint8_t data_type, std::initializer_list<std::uint16_t> words) {
    const auto length = static_cast<std::uint16_t>(4 + 2 * words.size());
    for (const std::uint16_t word : {length, static_cast<std::uint16_t>(type << 8 | data_type)})
        s.insert(s.end(), {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)});
    for (const std::uint16_t word : words)
        s.insert(s.end(), {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)});
}

TEST(StreamFacts, PairsAtTheEndsOfTheirRangeAreEachKept) {
    // Shapes on the highest layer and type, and on the lowest, in every
    // order: the first pair a piece meets is kept whatever its value.
    namespace r = gdsii::record;
    const std::uint16_t top = 0xFFFF;
    for (const std::vector<std::uint16_t>& values : {std::vector<std::uint16_t>{top, 0, top}, {0, top, 0}, {top}}) {
        Bytes stream;
        for (const std::uint16_t value : values) {
            put_record(stream, r::BOUNDARY, gdsii::data::NODATA, {});
            put_record(stream, r::LAYER, gdsii::data::INT2, {value});
            put_record(stream, r::DATATYPE, gdsii::data::INT2, {value});
            put_record(stream, r::ENDEL, gdsii::data::NODATA, {});
        }
        const Facts expected = model(stream);
        ASSERT_EQ(expected.layers.size(), std::set(values.begin(), values.end()).size());
        std::mt19937_64 random(1);
        for (const std::size_t most : {std::size_t{1}, std::size_t{5}, stream.size()}) {
            SCOPED_TRACE(most);
            EXPECT_TRUE(fed(stream, most, random) == expected);
        }
    }
}

TEST(StreamFacts, LayerPairsStopAtTheirLimitAndSayso) {
    // Small layers and types, large ones, and both mixed: each pair once,
    // whatever the order and the repeats.
    struct Case {
        const char* name;
        std::uint16_t layer_base;
        std::uint16_t type_base;
    };
    for (const Case& c : {Case{"small", 0, 0}, Case{"large", 300, 1000}, Case{"mixed", 0, 200}}) {
        SCOPED_TRACE(c.name);
        LayerPairs pairs;
        std::set<std::pair<std::uint16_t, std::uint16_t>> model;
        for (std::uint32_t k = 0; k < 3000; ++k) {
            const auto layer = static_cast<std::uint16_t>(c.layer_base + k % 37);
            const auto type = static_cast<std::uint16_t>(c.type_base + k % 101);
            pairs.add(layer, type);
            model.insert({layer, type});
        }
        EXPECT_FALSE(pairs.truncated());
        EXPECT_EQ(pairs.sorted(), std::vector(model.begin(), model.end()));
        for (std::uint32_t k = 0; k < LayerPairs::most + 10; ++k)
            pairs.add(static_cast<std::uint16_t>(c.layer_base + (k >> 8)), static_cast<std::uint16_t>(k & 0xFF));
        EXPECT_TRUE(pairs.truncated());
        const auto sorted = pairs.sorted();
        EXPECT_EQ(sorted.size(), LayerPairs::most);
        EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end(),
                                       [](const auto& a, const auto& b) { return !(a < b); }) == sorted.end());
    }
}

} // namespace
} // namespace strmfix::testing
