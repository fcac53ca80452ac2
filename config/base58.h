#pragma once
// Bitcoin/Solana base58, for the engine's keys and addresses and the panel's wallet address.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krv::config {

// Bitcoin/Solana base58: leading zero bytes <-> leading '1's.
std::string base58_encode(std::span<const std::uint8_t> bytes);

// Throws std::invalid_argument on any character outside the alphabet
// (whitespace included). The message never echoes the input: it may be a
// secret key. Intermediate buffers are wiped, so the result is the only copy.
std::vector<std::uint8_t> base58_decode(std::string_view text);

// Whether `text` is an account address: base58 of exactly 32 bytes. Never throws;
// text longer than any address is refused before decoding.
bool is_address(std::string_view text);

}  // namespace krv::config
