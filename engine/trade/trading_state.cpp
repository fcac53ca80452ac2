#include "engine/trade/trading_state.h"

#include <algorithm>
#include <stdexcept>

#include "engine/base/settings.h"
#include "engine/solana/bonding_curve.h"
#include "engine/text/format.h"
#include "engine/trade/valuation.h"

namespace krv {

solana::CurveFeeRates TradingState::fee_rates(const solana::BondingCurve& curve) const {
  try {
    return solana::curve_fee_rates(curve_fees, curve);
  } catch (const std::invalid_argument&) {
    static const solana::CurveFees published = solana::published_curve_fees();
    return solana::curve_fee_rates(published, curve);
  }
}

void TradingState::unregister_trade(double at) {
  auto found = std::find(trade_timestamps.begin(), trade_timestamps.end(), at);
  if (found != trade_timestamps.end()) trade_timestamps.erase(found);
}

bool TradingState::can_trade_now(double now, std::int64_t max_per_hour) {
  auto& q = trade_timestamps;
  // Only the front is looked at: entries are appended in time order. One exactly
  // an hour old still counts.
  while (!q.empty() && now - q.front() > kLimitWindowSeconds) q.pop_front();
  return static_cast<std::int64_t>(q.size()) < max_per_hour;
}

std::string TradingState::extra_exits_text() const {
  std::string out;
  for (const std::string& reason : shown_exits) {
    const std::int64_t count = reason == "TRAIL"     ? stats.trailing_exits
                               : reason == "TIME"    ? stats.time_exits
                               : reason == "PARTIAL" ? stats.partial_exits
                                                     : stats.creator_exits;
    out += " | " + reason + "_Exits=" + std::to_string(count);
  }
  return out;
}

std::optional<std::string> TradingState::stats_line_if_due(double now) {
  if (!(now - LAST_STATS_PRINT > kStatsInterval)) return std::nullopt;
  LAST_STATS_PRINT = now;
  const SessionStats& s = stats;
  return text::printf(
      "[STATS] Seen=%lld | DexOK=%lld | Passed=%lld | DRY_BUYS=%lld | LIVE_BUYS=%lld | TP_Exits=%lld | "
      "SL_Exits=%lld | OpenPos=%zu",
      static_cast<long long>(s.tokens_seen), static_cast<long long>(s.tokens_with_dex_data),
      static_cast<long long>(s.tokens_passed_filters), static_cast<long long>(s.dry_run_buys),
      static_cast<long long>(s.live_buys), static_cast<long long>(s.simulated_exits_tp),
      static_cast<long long>(s.simulated_exits_sl), positions.size()) +
         extra_exits_text() + (paused ? " | PAUSED" : "");
}

void TradingState::count_exit(std::string_view reason) {
  if (reason == "TP")
    stats.simulated_exits_tp++;
  else if (reason == "SL")
    stats.simulated_exits_sl++;
  else if (reason == "TRAIL")
    stats.trailing_exits++;
  else if (reason == "TIME")
    stats.time_exits++;
  else if (reason == "PARTIAL")
    stats.partial_exits++;
  else if (reason == "CREATOR")
    stats.creator_exits++;
  else
    stats.manual_exits++;
}

bool TradingState::first_sight(const std::string& signature) {
  if (!seen_trades_.insert(signature).second) return false;
  seen_order_.push_back(signature);
  if (seen_order_.size() > kRememberedTrades) {
    seen_trades_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  return true;
}

void TradingState::note_creator(const std::string& mint, const std::string& creator) {
  if (!creators_.emplace(mint, creator).second) return;
  creator_order_.push_back(mint);
  if (creator_order_.size() > kRememberedCreators) {
    creators_.erase(creator_order_.front());
    creator_order_.pop_front();
  }
}

std::optional<std::string> TradingState::creator_of(const std::string& mint) const {
  auto found = creators_.find(mint);
  if (found == creators_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> shown_exits(const Settings& s) {
  std::vector<std::string> out;
  if (s.TRAILING_STOP > 0) out.emplace_back("TRAIL");
  if (s.MAX_HOLD_MINUTES > 0) out.emplace_back("TIME");
  if (s.PARTIAL_TP > 0) out.emplace_back("PARTIAL");
  if (s.EXIT_ON_CREATOR_SELL) out.emplace_back("CREATOR");
  return out;
}

bool in_trading_window(std::int64_t start, std::int64_t end, std::int64_t hour) {
  if (start == end) return true;
  if (start < end) return start <= hour && hour < end;
  return hour >= start || hour < end;  // a window across midnight
}

ExitTrigger exit_trigger(double entry, double price, double tp_percent, double sl_percent) {
  // A line exactly reached is crossed, even when the price came through other units.
  if (at_or_above(price, entry * (1 + tp_percent / 100))) return ExitTrigger::TakeProfit;
  if (at_or_below(price, entry * (1 - sl_percent / 100))) return ExitTrigger::StopLoss;
  return ExitTrigger::None;
}

}  // namespace krv
