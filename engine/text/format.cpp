#include "engine/text/format.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "config/write.h"

namespace krv::text {

// The finite forms are config.json's; the log has its own words for the rest.
std::string repr_double(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  return config::format_double(x);
}

std::string fixed(double x, int decimals) {
  return printf("%.*f", decimals, x);
}

std::string thousands(double x) {
  std::string plain = fixed(x, 0);
  if (!std::isfinite(x)) return plain;
  std::size_t start = (plain[0] == '-') ? 1 : 0;
  std::string out = plain.substr(0, start);
  std::size_t n = plain.size() - start;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += plain[start + i];
  }
  return out;
}

std::string two_digits(std::int64_t n) {
  return printf("%02lld", static_cast<long long>(n));
}

std::string first6(std::string_view mint) {
  std::size_t i = 0;
  for (int chars = 0; chars < 6 && i < mint.size(); ++chars) {
    unsigned char lead = static_cast<unsigned char>(mint[i]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    i = std::min(mint.size(), i + len);
  }
  return std::string(mint.substr(0, i));
}

std::string escape_controls(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 0x20 && c != 0x7F) || (keep_line_feeds && c == '\n')) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
  }
  return out;
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return escape_controls(text);
  std::size_t cut = max_bytes;
  // Back up over continuation bytes so that a sequence is never split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return escape_controls(text.substr(0, cut)) + "…";
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (needed > 0) {
    out.resize(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<std::size_t>(needed));
  }
  va_end(args);
  return out;
}

}  // namespace krv::text
