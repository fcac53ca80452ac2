#pragma once
// One definition of what a position is worth: what selling it would bring the wallet
// now, net of every fee the sale pays (the curve's, the trade service's, the network's),
// whichever source priced it. The exits, the books, the panel and the replay all read
// this one value. Plain values, no network.

#include <cstdint>
#include <optional>

#include "engine/solana/bonding_curve.h"
#include "engine/solana/pump_fees.h"

namespace krv {

struct Settings;

// How a sale would go, and what it pays beside the trade.
struct SaleCosts {
  bool through_service = false;  // the trade service's sale on the curve, which takes its fee
  std::uint64_t network_fee = 0;  // lamports: a signature and the priority fee
};

// What a sale of a token still on its curve pays under `settings` (sell_route auto sells
// it through the trade service; else Jupiter); off its curve, Jupiter always. Either
// route's first attempt offers priority_fee_sol.
SaleCosts sale_costs(const Settings& settings, bool on_curve);

// Lamports selling `tokens` into `curve` would bring, every fee out; 0 when the fees eat it.
std::uint64_t net_sale_value(const solana::BondingCurve& curve, std::uint64_t tokens,
                             const solana::CurveFeeRates& rates, const SaleCosts& costs);

// Off its curve, at `price` (SOL a whole token) from a price service: the tokens at that
// price, less the sale's network fee. Nothing for a price that is no price.
std::optional<double> net_value_at(double price, std::uint64_t tokens, const SaleCosts& costs);

// A price a decision may rest on: above zero and finite.
bool sound_price(double price);

// A USD price of SOL that can be true: between 1 and 100,000 USD. A price converted
// through any other is no price.
bool sane_sol_usd(double usd);

// Whether `value` has reached `line`, the line itself included. Values that came through
// other units (USD over SOL's price) miss an exact multiple by a few units in the last
// place: 3.5 × entry can come out as 3.4999999999999996 × entry. A line within this
// relative distance counts as reached.
inline constexpr double kLineTolerance = 1e-12;
bool at_or_above(double value, double line);
bool at_or_below(double value, double line);

}  // namespace krv
