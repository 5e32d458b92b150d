// What StreamFacts gathers from a stream fed in pieces of any size, held to
// a plain model that reads the whole stream at once, record by record: on
// generated layouts of every shape and on random bytes.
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

struct Facts {
    std::optional<std::string> library;
    std::optional<std::pair<double, double>> units;
    std::optional<std::array<StreamDate, 2>> dates;
    std::array<std::uint64_t, element_kind_count> elements{};
    std::uint64_t instances = 0;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> layers;
    std::optional<std::pair<std::uint32_t, std::uint64_t>> largest;
    bool operator==(const Facts&) const = default;
};

unsigned word_at(const Bytes& s, std::size_t at) { return (s[at] << 8) | s[at + 1]; }

double real8_at(const Bytes& s, std::size_t at) {
    double fraction = 0;
    for (int k = 7; k >= 1; --k) fraction = (fraction + s[at + k]) / 256.0;
    const double value = fraction * std::pow(16.0, (s[at] & 0x7F) - 64);
    return (s[at] & 0x80) ? -value : value;
}

// The model: the whole stream at hand, one record after another.
Facts model(const Bytes& s) {
    Facts facts;
    std::set<std::pair<std::uint16_t, std::uint16_t>> layers;
    int kind = -1;
    int layer = -1;
    unsigned type = 0;
    // Element kinds by record type, and the type record that pairs with LAYER.
    const std::map<unsigned, std::pair<int, unsigned>> kinds = {
        {0x08, {0, 0x0E}}, {0x09, {1, 0x0E}}, {0x0A, {2, 0}}, {0x0B, {3, 0}},
        {0x0C, {4, 0x16}}, {0x2D, {5, 0x2E}}, {0x15, {6, 0x2A}}};
    for (std::size_t at = 0; at + 2 <= s.size();) {
        const unsigned length = word_at(s, at);
        if (length < 2) break;
        if (!facts.largest || length > facts.largest->first) facts.largest = {length, at};
        if (length < 4) {
            at += 2;
            continue;
        }
        if (at + 4 > s.size()) break;
        const std::size_t size = (length & ~1U) - 4;
        if (at + 4 + size > s.size()) break; // a record cut short: no facts of it
        const unsigned record = s[at + 2];
        const std::size_t data = at + 4;
        if (record == 0x01 && size >= 24 && !facts.dates) {
            std::array<StreamDate, 2> dates{};
            for (std::size_t k = 0; k < 12; ++k) dates[k / 6][k % 6] = static_cast<std::uint16_t>(word_at(s, data + 2 * k));
            facts.dates = dates;
        } else if (record == 0x02 && !facts.library) {
            std::string name(s.begin() + data, s.begin() + data + std::min<std::size_t>(size, 1024));
            while (!name.empty() && name.back() == '\0') name.pop_back();
            facts.library = name;
        } else if (record == 0x03 && size >= 16 && !facts.units) {
            facts.units = {real8_at(s, data), real8_at(s, data + 8)};
        } else if (kinds.count(record)) {
            kind = kinds.at(record).first;
            ++facts.elements[kind];
            layer = -1;
            type = 0;
        } else if (record == 0x0D && kind >= 0 && size >= 2) {
            layer = static_cast<int>(word_at(s, data));
        } else if (kind >= 0 && size >= 2 && record != 0 && record == kinds.at(std::array{0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x2D, 0x15}[kind]).second) {
            type = word_at(s, data);
        } else if (record == 0x13 && kind == 3 && size >= 4) {
            facts.instances += std::uint64_t{word_at(s, data)} * word_at(s, data + 2);
        } else if (record == 0x11) {
            if (kind >= 0 && kind != 2 && kind != 3 && layer >= 0)
                layers.insert({static_cast<std::uint16_t>(layer), static_cast<std::uint16_t>(type)});
            kind = -1;
        }
        at += 4 + size;
    }
    facts.layers.assign(layers.begin(), layers.end());
    return facts;
}

// StreamFacts fed `s` in pieces of 1 to `most` bytes.
Facts fed(const Bytes& s, std::size_t most, std::mt19937_64& random) {
    StreamFacts facts;
    for (std::size_t at = 0; at < s.size();) {
        const std::size_t size = std::min<std::size_t>(s.size() - at, 1 + random() % most);
        facts.feed(std::as_bytes(std::span(s.data() + at, size)));
        at += size;
    }
    Facts seen;
    seen.library = facts.library();
    if (facts.units()) seen.units = {facts.units()->user_units_per_database_unit, facts.units()->metres_per_database_unit};
    seen.dates = facts.dates();
    for (std::size_t k = 0; k < element_kind_count; ++k) seen.elements[k] = facts.elements(static_cast<ElementKind>(k));
    seen.instances = facts.array_instances();
    seen.layers = facts.layers().sorted();
    seen.largest = facts.largest_record();
    return seen;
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
