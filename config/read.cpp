#include "config/read.h"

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
  try {
    out.value = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& e) {
    // A parse error, or a number beyond double range (out_of_range).
    std::string cause = e.what();
    if (auto quoted = cause.find("; last read:"); quoted != std::string::npos) cause.erase(quoted);
    out.parse_error = std::move(cause);
    out.problem = is_valid_utf8(bytes) ? Problem::NotJson : Problem::NotUtf8;
    return out;
  }
  if (!out.value.is_object()) out.problem = Problem::NotObject;
  return out;
}

}  // namespace krv::config
