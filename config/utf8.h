#pragma once
// Decoding one UTF-8 sequence (internal to the library).

#include <string_view>

namespace krv::config {

// Decodes the sequence at s[i] into cp and moves i past it. A malformed sequence
// (bad lead or continuation byte, cut off, overlong, a surrogate, beyond U+10FFFF)
// gives false, U+FFFD and a move of one byte.
inline bool decode_utf8(std::string_view s, std::size_t& i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  const auto bad = [&] {
    ++i;
    cp = 0xFFFD;
    return false;
  };
  if (length == 0 || i + length > s.size()) return bad();
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return bad();
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return bad();
  i += length;
  cp = value;
  return true;
}

}  // namespace krv::config
