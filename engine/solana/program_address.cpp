#include "engine/solana/program_address.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace krv::solana {
namespace {

constexpr std::size_t kMaxSeeds = 15;  // the bump is the 16th
constexpr std::size_t kMaxSeedSize = 32;
constexpr std::string_view kMarker = "ProgramDerivedAddress";

// 2^255 − 19, and the curve's d = −121665/121666 modulo it.
constexpr const char* kFieldPrime = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed";
constexpr const char* kCurveD = "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3";

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn new_bn() {
  Bn n(BN_new());
  if (!n) throw std::bad_alloc();
  return n;
}

Bn from_hex(const char* hex) {
  BIGNUM* n = nullptr;
  if (!BN_hex2bn(&n, hex)) throw std::bad_alloc();
  return Bn(n);
}

void check(int ok) {
  if (!ok) throw std::runtime_error("big number arithmetic failed");
}

}  // namespace

bool is_on_curve(const PublicKey& key) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) throw std::bad_alloc();
  const Bn p = from_hex(kFieldPrime);
  const Bn d = from_hex(kCurveD);

  // y is little-endian; a y of p or more is taken modulo p, as the runtime's decoder does.
  std::array<std::uint8_t, public_key_size> big_endian{};
  std::reverse_copy(key.begin(), key.end(), big_endian.begin());
  big_endian[0] &= 0x7F;
  Bn y = new_bn();
  if (!BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), y.get())) throw std::bad_alloc();

  Bn yy = new_bn(), u = new_bn(), v = new_bn(), uv = new_bn();
  check(BN_mod_sqr(yy.get(), y.get(), p.get(), ctx.get()));
  check(BN_mod_sub(u.get(), yy.get(), BN_value_one(), p.get(), ctx.get()));
  check(BN_mod_mul(v.get(), yy.get(), d.get(), p.get(), ctx.get()));
  check(BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get()));
  // v is never 0 (−1/d is no square), so u/v is a square exactly when u·v is.
  check(BN_mod_mul(uv.get(), u.get(), v.get(), p.get(), ctx.get()));
  if (BN_is_zero(uv.get())) return true;
  const int symbol = BN_kronecker(uv.get(), p.get(), ctx.get());
  if (symbol == -2) throw std::runtime_error("big number arithmetic failed");
  return symbol == 1;
}

ProgramAddress find_program_address(std::span<const std::span<const std::uint8_t>> seeds, const PublicKey& program) {
  if (seeds.size() > kMaxSeeds) throw std::invalid_argument("more than 15 seeds for a program address");
  for (const auto& seed : seeds)
    if (seed.size() > kMaxSeedSize) throw std::invalid_argument("a program address seed over 32 bytes");
  ensure_sodium_initialized();

  for (int bump = 255; bump >= 1; --bump) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    for (const auto& seed : seeds) crypto_hash_sha256_update(&state, seed.data(), seed.size());
    const auto bump_byte = static_cast<std::uint8_t>(bump);
    crypto_hash_sha256_update(&state, &bump_byte, 1);
    crypto_hash_sha256_update(&state, program.data(), program.size());
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(kMarker.data()), kMarker.size());
    ProgramAddress out;
    crypto_hash_sha256_final(&state, out.address.data());
    if (!is_on_curve(out.address)) {
      out.bump = bump_byte;
      return out;
    }
  }
  throw std::runtime_error("no bump gives a program address off the curve");
}

PublicKey associated_token_address(const PublicKey& owner, const PublicKey& mint, const PublicKey& token_program) {
  static const PublicKey ata_program = public_key_from_base58(associated_token_program_id);
  const std::array<std::span<const std::uint8_t>, 3> seeds = {owner, token_program, mint};
  return find_program_address(seeds, ata_program).address;
}

PublicKey bonding_curve_address(const PublicKey& mint) {
  static const PublicKey pump_program = public_key_from_base58(pump_program_id);
  static constexpr std::string_view marker = "bonding-curve";
  const std::array<std::span<const std::uint8_t>, 2> seeds = {
      std::span(reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size()), mint};
  return find_program_address(seeds, pump_program).address;
}

}  // namespace krv::solana
