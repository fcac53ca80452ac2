#pragma once
// How each attempt of a sale is made, on plain values: the least it accepts and the
// priority fee it offers. A protective exit (stop loss, trailing stop, time limit, the
// creator's sale, the operator's /sell) must land while the price falls, so it accepts a
// fill far below its value and replaces an attempt that has not landed with a fresh one
// that offers more; take profit and the partial sale climb a short slippage ladder.
// The live sale and the replay share these rules.

#include <cstdint>
#include <string_view>

namespace krv {

struct Settings;

struct SaleTerms {
  double exit_slippage_percent = 50;  // a protective sale's floor below its value
  std::uint64_t priority_fee = 0;     // lamports, the first attempt's
  std::uint64_t max_priority_fee = 0;  // lamports, the most a replacement offers
  std::uint64_t fee_allowance = 0;     // lamports one transaction's fees may come to
  std::uint64_t tip = 0;               // lamports tipped to a block engine beside the fee
};

SaleTerms sale_terms_of(const Settings& settings);

// The tip's lamports when the block-engine route is on (`jito_url` set and `jito_tip_sol`
// above 0), else 0.
std::uint64_t route_tip_lamports(const Settings& settings);

// SL, TRAIL, TIME, CREATOR and MANUAL.
bool is_protective(std::string_view reason);

// The slippage attempt `attempt` (from 1) of a sale for `reason` accepts below the
// value of what it sells, in basis points: a protective sale's exit slippage every
// time; else 2 % rising by 1 % an attempt, up to 6 %.
std::uint64_t attempt_slippage_bps(std::string_view reason, int attempt, const SaleTerms& terms);

// The priority fee attempt `attempt` offers, in lamports: the first attempt's doubled at
// each one after it, up to the most a replacement offers, and never past what the fee
// allowance leaves beside the signature's fee and the tip.
std::uint64_t attempt_priority_fee(int attempt, const SaleTerms& terms);

}  // namespace krv
