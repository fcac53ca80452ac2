#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace krv::solana {

inline constexpr std::size_t public_key_size = 32;
inline constexpr std::size_t seed_size = 32;
inline constexpr std::size_t secret_key_size = 64;  // seed || public key
inline constexpr std::size_t signature_size = 64;

using PublicKey = std::array<std::uint8_t, public_key_size>;
using Signature = std::array<std::uint8_t, signature_size>;

// Initialises libsodium once; safe to call from any thread. Throws
// std::runtime_error if the library cannot start.
void ensure_sodium_initialized();

// An ed25519 key pair. The secret lives only inside this object and is wiped
// when it dies or is moved from (a moved-from key pair holds zeros); it cannot
// be copied.
class Keypair {
 public:
  // The base58 text of the 64-byte secret key that wallets export.
  static Keypair from_base58_secret(std::string_view text);
  // 64 bytes (seed || public key, which must match the seed) or a 32-byte seed.
  static Keypair from_bytes(std::span<const std::uint8_t> bytes);
  // solana-keygen's file content: a JSON array of 64 integers 0..255.
  static Keypair from_json_array(std::string_view text);
  static Keypair generate();

  Keypair(Keypair&& other) noexcept;
  Keypair& operator=(Keypair&& other) noexcept;
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;
  ~Keypair();

  PublicKey public_key() const;
  std::string public_key_base58() const;
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  Keypair() = default;
  void wipe() noexcept;

  std::array<std::uint8_t, secret_key_size> secret_{};
};

// The engine's reading of a configured private key: a JSON array when the
// trimmed text starts with '[', otherwise base58 of 64 bytes (key pair) or
// 32 bytes (seed). Errors never show the key or any part of it.
Keypair load_keypair_text(std::string_view private_key);

bool is_valid_public_key_text(std::string_view text);
// Throws std::invalid_argument unless the text is base58 of exactly 32 bytes.
// The bytes need not be a point on the curve (program-derived addresses).
PublicKey public_key_from_base58(std::string_view text);

}  // namespace krv::solana
