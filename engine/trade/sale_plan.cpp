#include "engine/trade/sale_plan.h"

#include <algorithm>
#include <array>

#include "engine/base/settings.h"
#include "engine/solana/transaction.h"
#include "engine/trade/trade_bounds.h"

namespace krv {

namespace {

constexpr std::uint64_t kFirstLadderBps = 200;
constexpr std::uint64_t kLadderStepBps = 100;
constexpr std::uint64_t kLastLadderBps = 600;
// Doubling past this many attempts changes nothing the caps leave.
constexpr int kMostDoublings = 40;

}  // namespace

SaleTerms sale_terms_of(const Settings& s) {
  SaleTerms terms;
  terms.exit_slippage_percent = s.EXIT_SLIPPAGE;
  terms.priority_fee = lamports_of(s.PRIORITY_FEE);
  terms.max_priority_fee = lamports_of(s.MAX_PRIORITY_FEE);
  terms.fee_allowance = lamports_of(s.FEE_ALLOWANCE);
  terms.tip = route_tip_lamports(s);
  return terms;
}

std::uint64_t route_tip_lamports(const Settings& s) { return s.JITO_URL.empty() ? 0 : lamports_of(s.JITO_TIP); }

bool is_protective(std::string_view reason) {
  constexpr std::array<std::string_view, 5> kProtective{"SL", "TRAIL", "TIME", "CREATOR", "MANUAL"};
  return std::find(kProtective.begin(), kProtective.end(), reason) != kProtective.end();
}

std::uint64_t attempt_slippage_bps(std::string_view reason, int attempt, const SaleTerms& terms) {
  if (is_protective(reason)) return bps_of_percent(terms.exit_slippage_percent);
  const auto steps = static_cast<std::uint64_t>(std::max(attempt, 1) - 1);
  return std::min(kFirstLadderBps + steps * kLadderStepBps, kLastLadderBps);
}

std::uint64_t attempt_priority_fee(int attempt, const SaleTerms& terms) {
  const int doublings = std::clamp(attempt - 1, 0, kMostDoublings);
  const unsigned __int128 doubled = static_cast<unsigned __int128>(terms.priority_fee) << doublings;
  std::uint64_t fee = saturated_lamports(doubled);
  fee = std::min(fee, std::max(terms.priority_fee, terms.max_priority_fee));
  const std::uint64_t beside = solana::lamports_per_signature + terms.tip;
  const std::uint64_t room = terms.fee_allowance > beside ? terms.fee_allowance - beside : 0;
  return std::min(fee, room);
}

}  // namespace krv
