#include "engine/solana/pump_fees.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "engine/solana/bonding_curve.h"
#include "engine/solana/program_address.h"
#include "engine/solana/programs.h"

namespace krv::solana {
namespace {

using Wide = unsigned __int128;

constexpr std::array<std::uint8_t, 8> kFeeConfigDiscriminator = {143, 52, 146, 187, 219, 123, 76, 155};
constexpr std::array<std::uint8_t, 8> kGlobalDiscriminator = {167, 232, 232, 177, 200, 108, 114, 127};

// FeeConfig (pump_fees.json): discriminator, bump u8, admin pubkey, flat_fees, then the
// fee_tiers and stable_fee_tiers vectors (u32 length, 40-byte tiers: u128 threshold and
// three u64), then exotic_flat_fees.
constexpr std::size_t kFlatFees = 8 + 1 + 32;
constexpr std::size_t kFeeTiers = kFlatFees + 24;
constexpr std::size_t kFeesSize = 24;
constexpr std::size_t kTierSize = 16 + kFeesSize;
constexpr std::size_t kMaxTiers = 50;  // the most the fee program writes
// The program reads the layout by the account's size: the fields after a version's last
// are not read, whatever bytes are there (sizes as the SDK mirrors them: sdk.ts FEE_CONFIG_*).
constexpr std::size_t kFeeConfigFirstSize = 2512;    // flat_fees and fee_tiers
constexpr std::size_t kFeeConfigStableSize = 4073;   // and stable_fee_tiers
constexpr std::size_t kFeeConfigCurrentSize = 4097;  // and exotic_flat_fees

// Global (pump.json): the fee fields' offsets from the account's start.
constexpr std::size_t kFeeBasisPoints = 105;           // u64
constexpr std::size_t kCreatorFeeBasisPoints = 154;    // u64
constexpr std::size_t kCreatorFeeConfigurable = 1045;  // bool, absent from the account before it existed

// The supply the fee program counts a curve's market cap by: one billion tokens of 6 decimals.
constexpr std::uint64_t kOneBillionTokens = 1'000'000'000'000'000;

std::uint64_t u64_at(std::span<const std::uint8_t> data, std::size_t offset) {
  std::uint64_t value = 0;
  std::memcpy(&value, data.data() + offset, sizeof value);  // little-endian, as the chain writes it
  return value;
}

Wide u128_at(std::span<const std::uint8_t> data, std::size_t offset) {
  return (Wide{u64_at(data, offset + 8)} << 64) | u64_at(data, offset);
}

bool starts_with(std::span<const std::uint8_t> data, const std::array<std::uint8_t, 8>& discriminator) {
  return data.size() >= discriminator.size() && std::equal(discriminator.begin(), discriminator.end(), data.begin());
}

Fees fees_at(std::span<const std::uint8_t> data, std::size_t offset) {
  return Fees{u64_at(data, offset), u64_at(data, offset + 8), u64_at(data, offset + 16)};
}

// A vector of tiers at `offset`, and where it ends; nothing for one the program cannot have
// written (more than it ever holds, or running past the data).
std::optional<std::pair<std::vector<FeeTier>, std::size_t>> tiers_at(std::span<const std::uint8_t> data,
                                                                     std::size_t offset) {
  if (data.size() < offset + 4) return std::nullopt;
  std::uint32_t count = 0;
  std::memcpy(&count, data.data() + offset, sizeof count);
  const std::size_t end = offset + 4 + std::size_t{count} * kTierSize;
  if (count > kMaxTiers || end > data.size()) return std::nullopt;
  std::vector<FeeTier> tiers;
  for (std::size_t at = offset + 4; at < end; at += kTierSize)
    tiers.push_back({u128_at(data, at), fees_at(data, at + 16)});
  return std::pair{std::move(tiers), end};
}

bool is_zero(const Fees& fees) { return fees.lp_bps == 0 && fees.protocol_bps == 0 && fees.creator_bps == 0; }

// The fee program's mints: those it charges the SOL tiers for (the default key a SOL curve
// stores, wrapped SOL, Token-2022's native mint) and the stable ones (USDC). fees.ts
// SOL_LIKE_QUOTE_MINTS, STABLE_QUOTE_MINTS.
bool is_sol_like(const PublicKey& quote_mint) {
  static const std::array<PublicKey, 3> mints = {PublicKey{}, public_key_from_base58(wrapped_sol_mint),
                                                 public_key_from_base58(token_2022_native_mint)};
  return std::find(mints.begin(), mints.end(), quote_mint) != mints.end();
}

bool is_stable(const PublicKey& quote_mint) {
  static const PublicKey usdc = public_key_from_base58(usdc_mint);
  return quote_mint == usdc;
}

// The tier of a market cap: the first below the first threshold, else the last whose threshold
// it reaches (pump-fees-math calculate_fee_tier).
const Fees& tier_fees(const std::vector<FeeTier>& tiers, Wide market_cap) {
  if (tiers.empty()) throw std::invalid_argument("the pump fee configuration has no fee tiers");
  const auto reached = std::find_if(tiers.rbegin(), tiers.rend(),
                                    [&](const FeeTier& tier) { return market_cap >= tier.market_cap_threshold; });
  return reached == tiers.rend() ? tiers.front().fees : reached->fees;
}

// The schedule the fee program selects for a pump curve by its quote mint.
Fees scheduled_fees(const FeeConfig& config, const BondingCurve& curve) {
  if (curve.virtual_token_reserves == 0) {
    throw std::invalid_argument("a curve without virtual tokens has no market cap to choose its fee tier by");
  }
  // The SDK takes the mint's supply in mayhem mode; the curve's token_total_supply is that
  // supply as the curve holds it.
  const std::uint64_t supply = curve.is_mayhem_mode ? curve.token_total_supply : kOneBillionTokens;
  const Wide market_cap = Wide{curve.virtual_sol_reserves} * supply / curve.virtual_token_reserves;
  if (is_sol_like(curve.quote_mint)) return tier_fees(config.fee_tiers, market_cap);
  // A configuration written before stable tiers existed charged stable quotes the SOL tiers.
  if (is_stable(curve.quote_mint)) {
    return tier_fees(config.stable_fee_tiers.empty() ? config.fee_tiers : config.stable_fee_tiers, market_cap);
  }
  return is_zero(config.exotic_flat_fees) ? config.flat_fees : config.exotic_flat_fees;
}

PublicKey program_address_of(std::initializer_list<std::span<const std::uint8_t>> seeds, std::string_view program) {
  const std::vector<std::span<const std::uint8_t>> list(seeds);
  return find_program_address(list, public_key_from_base58(program)).address;
}

std::span<const std::uint8_t> text_seed(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

PublicKey pump_global_address() {
  static const PublicKey address = program_address_of({text_seed("global")}, pump_program_id);
  return address;
}

PublicKey pump_fee_config_address() {
  static const PublicKey pump_program = public_key_from_base58(pump_program_id);
  static const PublicKey address = program_address_of({text_seed("fee_config"), pump_program}, pump_fee_program_id);
  return address;
}

std::optional<FeeConfig> decode_fee_config(std::span<const std::uint8_t> data) {
  if (data.size() < kFeeConfigFirstSize || !starts_with(data, kFeeConfigDiscriminator)) return std::nullopt;
  FeeConfig config;
  config.flat_fees = fees_at(data, kFlatFees);
  auto tiers = tiers_at(data, kFeeTiers);
  if (!tiers) return std::nullopt;
  config.fee_tiers = std::move(tiers->first);
  if (data.size() < kFeeConfigStableSize) return config;
  auto stable = tiers_at(data, tiers->second);
  if (!stable) return std::nullopt;
  config.stable_fee_tiers = std::move(stable->first);
  if (data.size() < kFeeConfigCurrentSize) return config;
  if (data.size() < stable->second + kFeesSize) return std::nullopt;
  config.exotic_flat_fees = fees_at(data, stable->second);
  return config;
}

std::optional<GlobalFees> decode_global_fees(std::span<const std::uint8_t> data) {
  if (data.size() < kCreatorFeeBasisPoints + 8 || !starts_with(data, kGlobalDiscriminator)) return std::nullopt;
  GlobalFees fees;
  fees.fee_basis_points = u64_at(data, kFeeBasisPoints);
  fees.creator_fee_basis_points = u64_at(data, kCreatorFeeBasisPoints);
  fees.creator_fee_configurable = data.size() > kCreatorFeeConfigurable && data[kCreatorFeeConfigurable] != 0;
  return fees;
}

CurveFees published_curve_fees() {
  const Fees curve_fees{.lp_bps = 0, .protocol_bps = 95, .creator_bps = 30};
  FeeConfig config;
  config.flat_fees = curve_fees;
  config.fee_tiers = {FeeTier{.market_cap_threshold = 0, .fees = curve_fees}};
  return CurveFees{
      .config = config,
      .global = GlobalFees{.fee_basis_points = 95, .creator_fee_basis_points = 30, .creator_fee_configurable = false}};
}

CurveFeeRates curve_fee_rates(const CurveFees& fees, const BondingCurve& curve) {
  const Fees schedule = fees.config ? scheduled_fees(*fees.config, curve)
                                    : Fees{.lp_bps = 0,
                                           .protocol_bps = fees.global.fee_basis_points,
                                           .creator_bps = fees.global.creator_fee_basis_points};
  CurveFeeRates rates{.protocol_bps = schedule.protocol_bps, .creator_bps = schedule.creator_bps};
  // The curve's own rate replaces the schedule's creator rate, never the protocol's.
  if (fees.global.creator_fee_configurable && curve.creator_fee_bps != 0) rates.creator_bps = curve.creator_fee_bps;
  if (!curve.creator || *curve.creator == PublicKey{}) rates.creator_bps = 0;
  return rates;
}

std::uint64_t fee_part(std::uint64_t amount, std::uint64_t bps) {
  const Wide part = (Wide{amount} * bps + 9'999) / 10'000;
  if (part > std::numeric_limits<std::uint64_t>::max()) throw std::invalid_argument("a fee part beyond a u64");
  return static_cast<std::uint64_t>(part);
}

}  // namespace krv::solana
