#pragma once
// The layout in which config.json is written: two-space indent, one member per
// line, keys in object order, non-ASCII as \u escapes, no final line feed.

#include <nlohmann/json.hpp>
#include <string>

namespace krv::text {

std::string to_config_layout(const nlohmann::ordered_json& value);

}  // namespace krv::text
