// A plain model of what StreamFacts gathers: the whole stream at hand,
// read one record after another; and what StreamFacts told, in the same
// shape. The unit test and the fuzz target compare the two.
#pragma once

#include "walk/stream_facts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace strmfix::testing {

using FactsBytes = std::vector<std::uint8_t>;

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

inline unsigned word_at(const FactsBytes& s, std::size_t at) { return (s[at] << 8) | s[at + 1]; }

inline double real8_at(const FactsBytes& s, std::size_t at) {
    // The 56-bit fraction rounded once to a double; the powers of two that
    // scale it are exact over the whole range of the exponent.
    std::uint64_t fraction = 0;
    for (int k = 1; k <= 7; ++k) fraction = fraction << 8 | s[at + k];
    const double value = static_cast<double>(fraction) / 72057594037927936.0 * std::pow(16.0, (s[at] & 0x7F) - 64);
    return (s[at] & 0x80) ? -value : value;
}

// The model: the whole stream at hand, one record after another.
inline Facts model(const FactsBytes& s) {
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
        // A record counts once its head is at hand (its length word alone
        // below 4); its data may be cut short.
        if (length >= 4 && at + 4 > s.size()) break;
        if (!facts.largest || length > facts.largest->first) facts.largest = {length, at};
        if (length < 4) {
            at += 2;
            continue;
        }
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

// What `facts` told, as the model tells it.
inline Facts told(const StreamFacts& facts) {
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

} // namespace strmfix::testing
