#pragma once
// The wallet address that config.json's private_key trades from, for the panel to
// name before a live start without holding a key pair of its own.

#include <optional>
#include <string>
#include <string_view>

namespace krv::config {

// The address (base58 of the public half) of a 64-byte secret key (seed then
// public key) written as base58 text or as a JSON array of 64 numbers 0..255,
// blanks around it allowed; nothing for any other text. Only the layout is read:
// whether the halves belong together needs ed25519, which the engine checks at its
// start. Never throws; copies of the secret it makes are wiped.
std::optional<std::string> wallet_address(std::string_view private_key);

}  // namespace krv::config
