#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krv::solana {

// Standard alphabet (RFC 4648 section 4) with '=' padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Accepts padded or unpadded text. Throws std::invalid_argument on characters
// outside the alphabet (whitespace included), misplaced padding, an
// impossible length, or non-zero unused bits in the last character.
std::vector<std::uint8_t> base64_decode(std::string_view text);

}  // namespace krv::solana
