/*
 * Derives a wallet's address from its secret key without checking that the two halves match. The
 * trimmed text takes one of two paths, chosen by a leading '[': a hand-written array reader into a
 * fixed buffer, or a base58 decode into a vector. Both must yield exactly 64 bytes, and both wipe
 * that buffer before returning.
 */
#include "config/wallet_address.h"

#include "config/base58.h"
#include "config/blanks.h"

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace krv::config {
namespace {

constexpr std::size_t kSecretSize = 64;
constexpr std::size_t kSeedSize = 32;

template <class Bytes>
void wipe(Bytes& bytes) {
  // Volatile keeps the compiler from dropping these stores as writes to memory that is never read
  // again.
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

// solana-keygen's form. Read by hand, so no parsed copy of the secret is left
// unwiped in a JSON library's freed memory.
bool read_json_array(std::string_view text, std::array<std::uint8_t, kSecretSize>& out) {
  std::size_t pos = 0;
  const auto skip_blanks = [&] {
    while (pos < text.size() && kBlanks.find(text[pos]) != std::string_view::npos) ++pos;
  };
  const auto accept = [&](char c) {
    skip_blanks();
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };
  if (!accept('[')) return false;
  std::size_t count = 0;
  do {
    skip_blanks();
    const std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
      // Checked after each digit, so value never passes 2559 and a long run of digits cannot
      // overflow it.
      if (value > 255) return false;
    }
    const std::size_t digits = pos - start;
    // No digits refuses "[]" and "[1,]"; a leading zero is refused as in JSON ("07", but not "0");
    // a full buffer stops a 65th number before it is written.
    if (digits == 0 || (digits > 1 && text[start] == '0') || count == out.size()) return false;
    out[count++] = static_cast<std::uint8_t>(value);
  } while (accept(','));
  if (!accept(']')) return false;
  skip_blanks();
  return pos == text.size() && count == out.size();
}

std::string public_half(std::span<const std::uint8_t> secret) { return base58_encode(secret.subspan(kSeedSize)); }

}  // namespace

std::optional<std::string> wallet_address(std::string_view private_key) {
  const std::string_view text = trim_blanks(private_key);
  if (text.starts_with('[')) {
    std::array<std::uint8_t, kSecretSize> secret{};
    const bool read = read_json_array(text, secret);
    std::optional<std::string> address;
    if (read) address = public_half(secret);
    // Wiped after a failed read too, since the array may be partly filled by then.
    wipe(secret);
    return address;
  }
  // 64 bytes take at most 88 digits; a longer text is refused before decoding.
  if (text.empty() || text.size() > 88) return std::nullopt;
  try {
    std::vector<std::uint8_t> secret = base58_decode(text);
    std::optional<std::string> address;
    if (secret.size() == kSecretSize) address = public_half(secret);
    wipe(secret);
    return address;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace krv::config
