/*
 * Writes what a walk learned about a stream into one file's ordered JSON object, as fixed keys set
 * in a fixed order. A fact the stream did not give is written as null, not left out, so every
 * object carries the same fields. Layers, element counts and the largest record are always
 * written, even when they are empty or zero.
 */
#include "reports/facts_json.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace strmfix {

void put_facts(nlohmann::ordered_json& object, const StreamFacts& facts) {
    using Json = nlohmann::ordered_json;
    object["library"] = facts.library() ? Json(*facts.library()) : Json(nullptr);
    if (const auto& units = facts.units()) {
        // UNITS: a database unit in user units, then in metres.
        const double metres = units->metres_per_database_unit;
        // The user unit in metres is metres per database unit divided by user units per database
        // unit, e.g. 1e-9 / 0.001 = 1e-6. A zero divisor gives null rather than an infinity.
        object["user_unit"] =
            units->user_units_per_database_unit != 0 ? Json(metres / units->user_units_per_database_unit) : Json(nullptr);
        object["database_unit"] = metres;
    } else {
        object["user_unit"] = nullptr;
        object["database_unit"] = nullptr;
    }
    if (const auto& dates = facts.dates()) {
        Json pair = Json::array();
        for (const StreamDate& date : *dates) pair.push_back(Json(date));
        object["dates"] = std::move(pair);
    } else {
        object["dates"] = nullptr;
    }
    Json layers = Json::array();
    // Each layer and type pair becomes a two-element array, in the order sorted() returns them.
    for (const auto& [layer, type] : facts.layers().sorted()) layers.push_back(Json::array({layer, type}));
    object["layers"] = std::move(layers);
    object["layers_truncated"] = facts.layers().truncated();
    Json elements = Json::object();
    // One key per element kind, named by element_kind_name, so kinds with a count of zero still
    // appear.
    for (std::size_t k = 0; k < element_kind_count; ++k)
        elements[element_kind_name(static_cast<ElementKind>(k))] = facts.elements(static_cast<ElementKind>(k));
    object["elements"] = std::move(elements);
    object["array_instances"] = facts.array_instances();
    if (const auto largest = facts.largest_record())
        object["largest_record"] = {{"length", largest->first}, {"offset", largest->second}};
    else
        object["largest_record"] = nullptr;
}

} // namespace strmfix
