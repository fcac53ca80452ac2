#include "engine/solana/bonding_curve.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace krv::solana {
namespace {

constexpr std::array<std::uint8_t, 8> kDiscriminator = {23, 183, 248, 55, 96, 216, 172, 96};
// Offsets after the discriminator, as the account lays its fields out.
constexpr std::size_t kReserves = 8;           // five u64: virtual tokens, virtual SOL, real tokens, real SOL, supply
constexpr std::size_t kComplete = 48;          // bool
constexpr std::size_t kCreator = 49;           // pubkey
constexpr std::size_t kQuoteMint = 49 + 32 + 2;  // pubkey, after the two flags that follow the creator

std::uint64_t u64_at(std::span<const std::uint8_t> data, std::size_t offset) {
  std::uint64_t value = 0;
  std::memcpy(&value, data.data() + offset, sizeof value);  // little-endian, as the chain writes it
  return value;
}

}  // namespace

std::optional<BondingCurve> decode_bonding_curve(std::span<const std::uint8_t> data) {
  if (data.size() < kComplete + 1 || !std::equal(kDiscriminator.begin(), kDiscriminator.end(), data.begin()))
    return std::nullopt;
  BondingCurve curve;
  curve.virtual_token_reserves = u64_at(data, kReserves);
  curve.virtual_sol_reserves = u64_at(data, kReserves + 8);
  curve.real_token_reserves = u64_at(data, kReserves + 16);
  curve.real_sol_reserves = u64_at(data, kReserves + 24);
  curve.token_total_supply = u64_at(data, kReserves + 32);
  curve.complete = data[kComplete] != 0;
  if (data.size() >= kCreator + public_key_size) {
    PublicKey creator{};
    std::memcpy(creator.data(), data.data() + kCreator, creator.size());
    curve.creator = creator;
  }
  if (data.size() >= kQuoteMint + public_key_size) {
    // The default key (all zeros) is a SOL-paired curve.
    curve.sol_paired = std::all_of(data.begin() + kQuoteMint, data.begin() + kQuoteMint + public_key_size,
                                   [](std::uint8_t b) { return b == 0; });
  }
  return curve;
}

std::optional<double> curve_price_sol(const BondingCurve& curve) {
  if (curve.virtual_token_reserves == 0 || curve.virtual_sol_reserves == 0) return std::nullopt;
  return (static_cast<double>(curve.virtual_sol_reserves) / lamports_per_sol) /
         (static_cast<double>(curve.virtual_token_reserves) / raw_units_per_token);
}

std::uint64_t curve_sell_value(const BondingCurve& curve, std::uint64_t tokens) {
  using Wide = unsigned __int128;
  const Wide denominator = Wide{curve.virtual_token_reserves} + tokens;
  if (denominator == 0) return 0;
  const Wide gross = Wide{tokens} * curve.virtual_sol_reserves / denominator;
  return static_cast<std::uint64_t>(gross - gross * bonding_curve_fee_bps / 10'000);
}

std::uint64_t curve_buy_tokens(const BondingCurve& curve, std::uint64_t lamports) {
  using Wide = unsigned __int128;
  // The fee comes out of what is paid: the curve sees lamports / (1 + fee).
  const Wide into_curve = Wide{lamports} * 10'000 / (10'000 + bonding_curve_fee_bps);
  const Wide denominator = Wide{curve.virtual_sol_reserves} + into_curve;
  if (denominator == 0) return 0;
  const Wide tokens = into_curve * curve.virtual_token_reserves / denominator;
  return static_cast<std::uint64_t>(std::min<Wide>(tokens, curve.real_token_reserves ? curve.real_token_reserves : tokens));
}

}  // namespace krv::solana
