#pragma once
// Reading the values of an outside service's JSON the way the engine's rules want them.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace krv {

// JSON truth: null, false, 0, 0.0 and empty text, arrays and objects are false;
// everything else is true (the text "false" included).
template <class Json>
bool is_truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.template get<bool>();
  if (v.is_number_float()) return v.template get<double>() != 0.0;
  if (v.is_number()) return v.template get<std::int64_t>() != 0;
  if (v.is_string()) return !v.template get_ref<const typename Json::string_t&>().empty();
  return !v.empty();  // arrays and objects
}

// A number as it is (true and false as 1 and 0); text that holds a decimal number is
// converted. Anything else throws std::invalid_argument naming `what`.
double to_double(const nlohmann::json& value, std::string_view what);

// A number truncated toward zero (true and false as 1 and 0); text that holds a whole
// number is converted. Anything else throws std::invalid_argument naming `what`.
std::int64_t to_integer(const nlohmann::json& value, std::string_view what);

// The member `key` of `parent`, which must be an object; an absent member reads as an
// empty object. A member that is present but not an object (null included) throws.
const nlohmann::json& object_member(const nlohmann::json& parent, const char* key, std::string_view what);

// The member `key` of `parent` (an object), or the number 0 when it is absent.
const nlohmann::json& value_member(const nlohmann::json& parent, const char* key);

}  // namespace krv
