#include "engine/text/json_layout.h"

#include <cmath>

#include "engine/text/format.h"

namespace krv::text {
namespace {

void append_escaped_unit(std::string& out, unsigned unit) {
  out += printf("\\u%04x", unit);
}

// Decodes one UTF-8 sequence at s[i]; the reader only hands over valid UTF-8.
char32_t next_code_point(const std::string& s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  int extra = (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : 3;
  char32_t cp = c & (0x3F >> extra);
  for (int k = 0; k < extra && i < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return cp;
}

void append_string(std::string& out, const std::string& s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp < 0x20 || (cp > 0x7E && cp != 0x7F)) {
          if (cp >= 0x10000) {
            char32_t v = cp - 0x10000;
            append_escaped_unit(out, 0xD800 + (v >> 10));
            append_escaped_unit(out, 0xDC00 + (v & 0x3FF));
          } else {
            append_escaped_unit(out, cp);
          }
        } else {
          out += static_cast<char>(cp);
        }
    }
  }
  out += '"';
}

std::string number_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-Infinity" : "Infinity";
  return repr_double(x);
}

void append_value(std::string& out, const nlohmann::ordered_json& v, int depth) {
  std::string indent(static_cast<std::size_t>(2 * (depth + 1)), ' ');
  std::string closing(static_cast<std::size_t>(2 * depth), ' ');
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) { out += "{}"; return; }
      out += "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        out += first ? "\n" : ",\n";
        first = false;
        out += indent;
        append_string(out, it.key());
        out += ": ";
        append_value(out, it.value(), depth + 1);
      }
      out += "\n" + closing + "}";
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) { out += "[]"; return; }
      out += "[";
      bool first = true;
      for (const auto& item : v) {
        out += first ? "\n" : ",\n";
        first = false;
        out += indent;
        append_value(out, item, depth + 1);
      }
      out += "\n" + closing + "]";
      return;
    }
    case nlohmann::json::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::number_float:
      out += number_text(v.get<double>());
      return;
    default:  // integers, booleans, null
      out += v.dump();
  }
}

}  // namespace

std::string to_config_layout(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value, 0);
  return out;
}

}  // namespace krv::text
