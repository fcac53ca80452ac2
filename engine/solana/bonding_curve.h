#pragma once
// A pump token's bonding curve as its account holds it, and what it says a token is
// worth: the price, and what selling some tokens into it brings.

#include <cstdint>
#include <optional>
#include <span>

#include "engine/solana/keypair.h"
#include "engine/solana/pump_fees.h"

namespace krv::solana {

// A pump token has 6 decimals: a whole token is this many raw units; a SOL this many lamports.
inline constexpr double raw_units_per_token = 1e6;
inline constexpr double lamports_per_sol = 1e9;

struct BondingCurve {
  std::uint64_t virtual_token_reserves = 0;  // raw units (6 decimals)
  std::uint64_t virtual_sol_reserves = 0;    // lamports
  std::uint64_t real_token_reserves = 0;
  std::uint64_t real_sol_reserves = 0;
  std::uint64_t token_total_supply = 0;
  bool complete = false;  // its tokens are sold out: it no longer trades, the token migrates
  std::optional<PublicKey> creator;
  // False when the curve trades against another quote than SOL (its quote mint set).
  bool sol_paired = true;
  // The later fields, each at its default (false, the default key, zero) on an account
  // written before it existed, as the program reads such an account.
  bool is_mayhem_mode = false;  // the fees count the curve's own supply
  bool is_cashback_coin = false;
  PublicKey quote_mint{};            // the default key for SOL
  std::uint64_t creator_fee_bps = 0;  // the curve's own creator rate; 0: the schedule's
  bool can_edit_creator_fee = false;
  bool is_holder_reward = false;
};

// The curve from its account data: the pump program's BondingCurve (an 8-byte
// discriminator, five u64 reserves and supply, the complete flag, the creator, then
// is_mayhem_mode @81, is_cashback_coin @82, quote_mint @83, creator_fee_bps @115,
// can_edit_creator_fee @123, is_holder_reward @124, which older accounts lack; an
// extended account's bytes after them are not read). Nothing for data that is no
// bonding curve.
std::optional<BondingCurve> decode_bonding_curve(std::span<const std::uint8_t> data);

// SOL a whole token on the curve: virtual SOL over virtual tokens. Nothing for an
// empty curve.
std::optional<double> curve_price_sol(const BondingCurve& curve);

// The same three quotes as the pump SDK makes them (bondingCurve.ts), at the rates the
// curve pays now (curve_fee_rates in pump_fees.h). A curve without virtual tokens (it
// has migrated) gives 0 for each.

// Lamports selling `tokens` brings: gross = tokens × vQuote / (vTokens + tokens), less
// each fee part rounded up; 0 where the parts' rounding takes more than the gross (the
// SDK's figure is then below zero).
std::uint64_t curve_sell_value(const BondingCurve& curve, std::uint64_t tokens, const CurveFeeRates& rates);

// Raw token units paying `lamports` buys: in = (lamports − 1) × 10,000 / (10,000 + the
// rates' total), then in × vTokens / (vQuote + in), never more than the real tokens.
std::uint64_t curve_buy_tokens(const BondingCurve& curve, std::uint64_t lamports, const CurveFeeRates& rates);

// Lamports buying `tokens` costs, fees included: n = min(tokens, real tokens),
// n × vQuote / (vTokens − n) + 1, plus each fee part of it rounded up. Throws
// std::invalid_argument when the cost is beyond a u64 or n is not below the virtual
// tokens (no account the program writes).
std::uint64_t curve_buy_cost(const BondingCurve& curve, std::uint64_t tokens, const CurveFeeRates& rates);

}  // namespace krv::solana
