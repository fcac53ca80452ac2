#include "engine/trade/valuation.h"

#include <cmath>

#include "engine/base/settings.h"
#include "engine/solana/transaction.h"
#include "engine/trade/trade_bounds.h"

namespace krv {

namespace {

constexpr double kLeastSolUsd = 1;
constexpr double kMostSolUsd = 100'000;

}  // namespace

SaleCosts sale_costs(const Settings& s, bool on_curve) {
  SaleCosts costs;
  costs.through_service = on_curve && s.SELL_ROUTE == "auto";
  costs.network_fee = solana::lamports_per_signature + lamports_of(s.PRIORITY_FEE);
  return costs;
}

std::uint64_t net_sale_value(const solana::BondingCurve& curve, std::uint64_t tokens,
                             const solana::CurveFeeRates& rates, const SaleCosts& costs) {
  std::uint64_t value = solana::curve_sell_value(curve, tokens, rates);
  if (costs.through_service) value -= service_fee_on(value);
  return value > costs.network_fee ? value - costs.network_fee : 0;
}

std::optional<double> net_value_at(double price, std::uint64_t tokens, const SaleCosts& costs) {
  if (!sound_price(price)) return std::nullopt;
  const double gross = static_cast<double>(tokens) / solana::raw_units_per_token * price;
  const double fee = static_cast<double>(costs.network_fee) / solana::lamports_per_sol;
  return gross > fee ? gross - fee : 0;
}

bool sound_price(double price) { return std::isfinite(price) && price > 0; }

bool sane_sol_usd(double usd) { return std::isfinite(usd) && usd >= kLeastSolUsd && usd <= kMostSolUsd; }

bool at_or_above(double value, double line) { return value >= line - std::abs(line) * kLineTolerance; }

bool at_or_below(double value, double line) { return value <= line + std::abs(line) * kLineTolerance; }

}  // namespace krv
