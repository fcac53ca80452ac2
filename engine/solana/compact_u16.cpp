#include "engine/solana/compact_u16.h"

#include <stdexcept>

namespace krv::solana {

void append_compact_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  unsigned rest = value;
  while (rest >= 0x80) {
    out.push_back(static_cast<std::uint8_t>((rest & 0x7f) | 0x80));
    rest >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(rest));
}

std::uint16_t read_compact_u16(std::span<const std::uint8_t> in, std::size_t& offset) {
  constexpr std::size_t max_bytes = 3;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < max_bytes; ++i) {
    if (offset + i >= in.size()) throw std::invalid_argument("truncated compact-u16");
    const std::uint8_t byte = in[offset + i];
    value |= static_cast<std::uint32_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) != 0) continue;
    // A zero final byte after the first means a shorter encoding existed.
    if (byte == 0 && i > 0) throw std::invalid_argument("non-canonical compact-u16");
    if (value > 0xffff) throw std::invalid_argument("compact-u16 exceeds 0xffff");
    offset += i + 1;
    return static_cast<std::uint16_t>(value);
  }
  throw std::invalid_argument("compact-u16 longer than 3 bytes");
}

}  // namespace krv::solana
