#include "engine/solana/bonding_curve.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace krv::solana {
namespace {

using Wide = unsigned __int128;

constexpr std::array<std::uint8_t, 8> kDiscriminator = {23, 183, 248, 55, 96, 216, 172, 96};
// Offsets from the account's start (its discriminator included), as the IDL lays the fields out.
constexpr std::size_t kReserves = 8;             // five u64: virtual tokens, virtual SOL, real tokens, real SOL, supply
constexpr std::size_t kComplete = 48;            // bool
constexpr std::size_t kCreator = 49;             // pubkey
constexpr std::size_t kIsMayhemMode = 81;        // bool
constexpr std::size_t kIsCashbackCoin = 82;      // bool
constexpr std::size_t kQuoteMint = 83;           // pubkey
constexpr std::size_t kCreatorFeeBps = 115;      // u64
constexpr std::size_t kCanEditCreatorFee = 123;  // bool
constexpr std::size_t kIsHolderReward = 124;     // bool

std::uint64_t u64_at(std::span<const std::uint8_t> data, std::size_t offset) {
  std::uint64_t value = 0;
  std::memcpy(&value, data.data() + offset, sizeof value);  // little-endian, as the chain writes it
  return value;
}

PublicKey key_at(std::span<const std::uint8_t> data, std::size_t offset) {
  PublicKey key{};
  std::memcpy(key.data(), data.data() + offset, key.size());
  return key;
}

// Whether an account of this size holds the field of `size` bytes at `offset`: each layout the
// program wrote is the one before it and more fields, which an older account reads as defaults.
bool holds(std::span<const std::uint8_t> data, std::size_t offset, std::size_t size) {
  return data.size() >= offset + size;
}

// Each part of a fee on its own, rounded up, as the program takes it.
Wide wide_fee_part(Wide amount, std::uint64_t bps) { return (amount * bps + 9'999) / 10'000; }

Wide fees_on(Wide amount, const CurveFeeRates& rates) {
  return wide_fee_part(amount, rates.protocol_bps) + wide_fee_part(amount, rates.creator_bps);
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
  if (holds(data, kCreator, public_key_size)) curve.creator = key_at(data, kCreator);
  if (holds(data, kIsMayhemMode, 1)) curve.is_mayhem_mode = data[kIsMayhemMode] != 0;
  if (holds(data, kIsCashbackCoin, 1)) curve.is_cashback_coin = data[kIsCashbackCoin] != 0;
  if (holds(data, kQuoteMint, public_key_size)) {
    curve.quote_mint = key_at(data, kQuoteMint);
    // The default key (all zeros) is a SOL-paired curve.
    curve.sol_paired = curve.quote_mint == PublicKey{};
  }
  if (holds(data, kCreatorFeeBps, 8)) curve.creator_fee_bps = u64_at(data, kCreatorFeeBps);
  if (holds(data, kCanEditCreatorFee, 1)) curve.can_edit_creator_fee = data[kCanEditCreatorFee] != 0;
  if (holds(data, kIsHolderReward, 1)) curve.is_holder_reward = data[kIsHolderReward] != 0;
  return curve;
}

std::optional<double> curve_price_sol(const BondingCurve& curve) {
  if (curve.virtual_token_reserves == 0 || curve.virtual_sol_reserves == 0) return std::nullopt;
  return (static_cast<double>(curve.virtual_sol_reserves) / lamports_per_sol) /
         (static_cast<double>(curve.virtual_token_reserves) / raw_units_per_token);
}

std::uint64_t curve_sell_value(const BondingCurve& curve, std::uint64_t tokens, const CurveFeeRates& rates) {
  if (tokens == 0 || curve.virtual_token_reserves == 0) return 0;
  const Wide gross = Wide{tokens} * curve.virtual_sol_reserves / (Wide{curve.virtual_token_reserves} + tokens);
  const Wide fees = fees_on(gross, rates);
  return fees < gross ? static_cast<std::uint64_t>(gross - fees) : 0;
}

std::uint64_t curve_buy_tokens(const BondingCurve& curve, std::uint64_t lamports, const CurveFeeRates& rates) {
  if (lamports == 0 || curve.virtual_token_reserves == 0) return 0;
  // What reaches the curve once the fees are set aside; the SDK keeps one lamport back.
  const Wide into_curve = Wide{lamports - 1} * 10'000 / (Wide{10'000} + rates.protocol_bps + rates.creator_bps);
  const Wide denominator = Wide{curve.virtual_sol_reserves} + into_curve;
  if (denominator == 0) return 0;
  const Wide tokens = into_curve * curve.virtual_token_reserves / denominator;
  return static_cast<std::uint64_t>(std::min<Wide>(tokens, curve.real_token_reserves));
}

std::uint64_t curve_buy_cost(const BondingCurve& curve, std::uint64_t tokens, const CurveFeeRates& rates) {
  if (tokens == 0 || curve.virtual_token_reserves == 0) return 0;
  const std::uint64_t bought = std::min(tokens, curve.real_token_reserves);
  if (bought >= curve.virtual_token_reserves) {
    throw std::invalid_argument("a curve whose real tokens reach its virtual ones prices no buy of them all");
  }
  constexpr Wide u64_max = std::numeric_limits<std::uint64_t>::max();
  const Wide cost = Wide{bought} * curve.virtual_sol_reserves / (curve.virtual_token_reserves - bought) + 1;
  if (cost > u64_max) throw std::invalid_argument("the buy would cost more lamports than a u64 holds");
  const Wide with_fees = cost + fees_on(cost, rates);
  if (with_fees > u64_max) throw std::invalid_argument("the buy would cost more lamports than a u64 holds");
  return static_cast<std::uint64_t>(with_fees);
}

}  // namespace krv::solana
