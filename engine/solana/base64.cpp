#include "engine/solana/base64.h"

#include <array>
#include <stdexcept>

namespace krv::solana {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_sextet_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto sextet_table = make_sextet_table();

std::string_view strip_padding(std::string_view text) {
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding == 0) return text;
  if (padding > 2 || text.size() % 4 != 0) throw std::invalid_argument("invalid base64 padding");
  return text.substr(0, text.size() - padding);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    text.push_back(alphabet[(group >> 18) & 63]);
    text.push_back(alphabet[(group >> 12) & 63]);
    text.push_back(alphabet[(group >> 6) & 63]);
    text.push_back(alphabet[group & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return text;
  const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
  text.push_back(alphabet[(group >> 18) & 63]);
  text.push_back(alphabet[(group >> 12) & 63]);
  text.push_back(rest == 2 ? alphabet[(group >> 6) & 63] : '=');
  text.push_back('=');
  return text;
}

std::vector<std::uint8_t> base64_decode(std::string_view text) {
  const std::string_view body = strip_padding(text);
  if (body.size() % 4 == 1) throw std::invalid_argument("invalid base64 length");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const char c : body) {
    const int sextet = sextet_table[static_cast<unsigned char>(c)];
    if (sextet < 0) throw std::invalid_argument("invalid base64 character");
    bits = (bits << 6) | static_cast<std::uint32_t>(sextet);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      bits &= (1u << bit_count) - 1;
    }
  }
  // Leftover bits belong to no byte; a canonical encoder leaves them zero.
  if (bits != 0) throw std::invalid_argument("invalid base64 trailing bits");
  return bytes;
}

}  // namespace krv::solana
