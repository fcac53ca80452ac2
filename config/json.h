#pragma once
// The JSON value config.json is held in: ordered, so a file keeps its key order,
// and whole numbers stay apart from fractions.

#include <nlohmann/json.hpp>

namespace krv::config {

using Json = nlohmann::ordered_json;

}  // namespace krv::config
