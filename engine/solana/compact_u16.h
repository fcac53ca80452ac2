#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace krv::solana {

// Solana's "shortvec" length: 7 bits a byte, little-endian, high bit = more
// bytes follow, at most 3 bytes.
void append_compact_u16(std::vector<std::uint8_t>& out, std::uint16_t value);

// Reads one value at `offset` and advances it. Throws std::invalid_argument
// on truncation, on overlong or non-canonical encodings and on values above
// 0xffff, so every value has exactly one accepted encoding.
std::uint16_t read_compact_u16(std::span<const std::uint8_t> in, std::size_t& offset);

}  // namespace krv::solana
