#pragma once
// JSON truth, as both programs read dry_run and the engine reads services' answers.

#include <cstdint>

namespace krv::config {

// null, false, 0, 0.0 and empty text, arrays and objects are false; everything
// else is true (the text "false" included). For nlohmann::json and ordered_json.
template <class Json>
bool is_truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.template get<bool>();
  if (v.is_number_float()) return v.template get<double>() != 0.0;
  if (v.is_number()) return v.template get<std::int64_t>() != 0;
  if (v.is_string()) return !v.template get_ref<const typename Json::string_t&>().empty();
  return !v.empty();  // arrays and objects
}

}  // namespace krv::config
