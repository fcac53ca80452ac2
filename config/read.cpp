/*
 * Turns the raw bytes of a config file into a JSON value or the first reason to refuse them.
 * Checks on the bytes come first, then one parse whose callback tracks the open objects to catch
 * repeated keys, then the checks on the result. UTF-8 is tested only after a failed parse, to tell
 * bad encoding from bad JSON.
 */
#include "config/read.h"

#include <set>
#include <vector>

#include "config/utf8.h"

namespace krv::config {

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    if (!decode_utf8(bytes, i, cp)) return false;
  }
  return true;
}

ReadResult read_bytes(std::string_view bytes) {
  ReadResult out;
  if (bytes.empty()) {
    out.problem = Problem::Empty;
    return out;
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    out.problem = Problem::ByteOrderMark;
    return out;
  }
  // Each open object's keys so far; the parser sees every key, the value keeps only the last.
  struct Open {
    std::set<std::string> keys;
    std::string name;  // the key that holds this object, with its parents
  };
  std::vector<Open> open;
  std::string last_key;
  auto see = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: {
        std::string name;
        // An object inside an array gets no name, as array_start cleared last_key: in
        // {"a":[{"b":1,"b":2}]} the repeat is reported as "b".
        if (!open.empty() && !last_key.empty())
          name = open.back().name.empty() ? last_key : open.back().name + "." + last_key;
        open.push_back({{}, std::move(name)});
        last_key.clear();
        break;
      }
      case Json::parse_event_t::object_end:
        open.pop_back();
        last_key.clear();
        break;
      case Json::parse_event_t::array_start:
        last_key.clear();
        break;
      case Json::parse_event_t::key:
        last_key = parsed.get<std::string>();
        if (!open.empty() && !open.back().keys.insert(last_key).second && out.duplicate_key.empty())
          out.duplicate_key = open.back().name.empty() ? last_key : open.back().name + "." + last_key;
        break;
      default:
        break;
    }
    return true;
  };
  try {
    out.value = Json::parse(bytes.begin(), bytes.end(), see);
  } catch (const Json::exception& e) {
    // A parse error, or a number beyond double range (out_of_range).
    std::string cause = e.what();
    // The parser quotes the input after this marker, so the message is cut there, losing any
    // "expected" hint that follows.
    if (auto quoted = cause.find("; last read:"); quoted != std::string::npos) cause.erase(quoted);
    out.parse_error = std::move(cause);
    out.problem = is_valid_utf8(bytes) ? Problem::NotJson : Problem::NotUtf8;
    return out;
  }
  // The top level is judged first: [{"a":1,"a":2}] is NotObject, though duplicate_key is filled.
  if (!out.value.is_object()) out.problem = Problem::NotObject;
  else if (!out.duplicate_key.empty()) out.problem = Problem::DuplicateKey;
  return out;
}

}  // namespace krv::config
