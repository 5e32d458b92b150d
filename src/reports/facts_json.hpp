// The facts --info gives, as fields of a file's JSON object: the JSON
// report's hook, built with it where nlohmann-json is linked.
#pragma once

#include "walk/stream_facts.hpp"

#include <nlohmann/json_fwd.hpp>

namespace strmfix {

void put_facts(nlohmann::ordered_json& object, const StreamFacts& facts);

} // namespace strmfix
