#include "engine/solana/keypair.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "engine/solana/base58.h"
#include "engine/text/format.h"

namespace krv::solana {
namespace {

static_assert(crypto_sign_PUBLICKEYBYTES == public_key_size);
static_assert(crypto_sign_SECRETKEYBYTES == secret_key_size);
static_assert(crypto_sign_SEEDBYTES == seed_size);
static_assert(crypto_sign_BYTES == signature_size);

// Owns decoded private key bytes and wipes them on every exit path.
class WipedBytes {
 public:
  explicit WipedBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { sodium_memzero(bytes_.data(), bytes_.size()); }
  std::span<const std::uint8_t> span() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

constexpr std::string_view blanks = " \t\r\n";

// A hand-written reader rather than a JSON library, so that no parsed copy of
// the secret is left unwiped in freed memory.
class SecretArrayReader {
 public:
  SecretArrayReader(std::string_view text, std::array<std::uint8_t, secret_key_size>& out)
      : text_(text), out_(out) {}

  void read() {
    expect('[');
    std::size_t count = 0;
    skip_blanks();
    if (peek() != ']') {
      do {
        if (count == out_.size()) fail();
        out_[count++] = read_byte();
      } while (accept(','));
    }
    expect(']');
    skip_blanks();
    if (pos_ != text_.size() || count != out_.size()) fail();
  }

 private:
  [[noreturn]] static void fail() {
    throw std::invalid_argument("key pair JSON must be an array of 64 integers 0..255");
  }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void skip_blanks() {
    while (pos_ < text_.size() && blanks.find(text_[pos_]) != std::string_view::npos) ++pos_;
  }
  bool accept(char c) {
    skip_blanks();
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  void expect(char c) {
    if (!accept(c)) fail();
  }
  std::uint8_t read_byte() {
    skip_blanks();
    const std::size_t start = pos_;
    unsigned value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + static_cast<unsigned>(text_[pos_++] - '0');
      if (value > 255) fail();
    }
    const std::size_t digits = pos_ - start;
    const bool leading_zero = digits > 1 && text_[start] == '0';
    if (digits == 0 || leading_zero) fail();
    return static_cast<std::uint8_t>(value);
  }

  std::string_view text_;
  std::array<std::uint8_t, secret_key_size>& out_;
  std::size_t pos_ = 0;
};

}  // namespace

void ensure_sodium_initialized() {
  // A function-local static runs sodium_init exactly once, thread-safely.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium failed to initialise");
}

Keypair Keypair::from_bytes(std::span<const std::uint8_t> bytes) {
  ensure_sodium_initialized();
  if (bytes.size() != secret_key_size && bytes.size() != seed_size) {
    throw std::invalid_argument("private key must be 64 bytes (key pair) or 32 bytes (seed)");
  }
  Keypair keypair;
  PublicKey derived{};
  crypto_sign_seed_keypair(derived.data(), keypair.secret_.data(), bytes.data());
  if (bytes.size() == secret_key_size &&
      !std::equal(derived.begin(), derived.end(), bytes.begin() + seed_size)) {
    throw std::invalid_argument("private key's public half does not match its seed");
  }
  return keypair;
}

Keypair Keypair::from_base58_secret(std::string_view text) {
  const WipedBytes bytes(base58_decode(text));
  if (bytes.span().size() != secret_key_size) {
    throw std::invalid_argument("base58 secret key must decode to 64 bytes");
  }
  return from_bytes(bytes.span());
}

Keypair Keypair::from_json_array(std::string_view text) {
  std::array<std::uint8_t, secret_key_size> bytes{};
  struct Wipe {
    std::array<std::uint8_t, secret_key_size>& bytes;
    ~Wipe() { sodium_memzero(bytes.data(), bytes.size()); }
  } wipe{bytes};
  SecretArrayReader(text, bytes).read();
  return from_bytes(bytes);
}

Keypair Keypair::generate() {
  ensure_sodium_initialized();
  Keypair keypair;
  PublicKey unused{};
  crypto_sign_keypair(unused.data(), keypair.secret_.data());
  return keypair;
}

Keypair::Keypair(Keypair&& other) noexcept : secret_(other.secret_) { other.wipe(); }

Keypair& Keypair::operator=(Keypair&& other) noexcept {
  if (this != &other) {
    secret_ = other.secret_;
    other.wipe();
  }
  return *this;
}

Keypair::~Keypair() { wipe(); }

void Keypair::wipe() noexcept { sodium_memzero(secret_.data(), secret_.size()); }

PublicKey Keypair::public_key() const {
  PublicKey key{};
  std::copy(secret_.begin() + seed_size, secret_.end(), key.begin());
  return key;
}

std::string Keypair::public_key_base58() const { return base58_encode(public_key()); }

Signature Keypair::sign(std::span<const std::uint8_t> message) const {
  Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
  return signature;
}

Keypair load_keypair_text(std::string_view private_key) {
  const std::string_view text = text::trim(private_key);
  if (text.starts_with('[')) {
    try {
      return Keypair::from_json_array(text);
    } catch (const std::invalid_argument&) {
      throw std::invalid_argument(
          "private key is not a valid key pair JSON array (expected 64 integers 0..255 "
          "whose public half matches the seed)");
    }
  }
  try {
    return Keypair::from_base58_secret(text);
  } catch (const std::invalid_argument&) {
  }
  // Not a 64-byte key pair: a 32-byte seed is the other accepted form.
  try {
    const WipedBytes bytes(base58_decode(text));
    return Keypair::from_bytes(bytes.span());
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(
        "private key is not a valid base58 key pair (expected 64 or 32 bytes, "
        "with a public half matching the seed)");
  }
}

PublicKey public_key_from_base58(std::string_view text) {
  // 32 bytes never take more than 44 base58 characters; refuse early.
  constexpr std::size_t max_text = 44;
  if (text.size() > max_text) throw std::invalid_argument("public key is not base58 of 32 bytes");
  const std::vector<std::uint8_t> bytes = base58_decode(text);
  if (bytes.size() != public_key_size) throw std::invalid_argument("public key is not base58 of 32 bytes");
  PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

bool is_valid_public_key_text(std::string_view text) {
  try {
    public_key_from_base58(text);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

}  // namespace krv::solana
