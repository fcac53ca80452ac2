#pragma once
// What trading has done this session: the counters, the open positions, the buys
// of the last hour and the buy lock. Its rules take plain values.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/base/async_mutex.h"
#include "engine/solana/pump_fees.h"
#include "engine/trade/position_book.h"

namespace krv {

struct Settings;

struct SessionStats {
  std::int64_t tokens_seen = 0;
  std::int64_t tokens_with_dex_data = 0;
  std::int64_t tokens_passed_filters = 0;
  std::int64_t dry_run_buys = 0;
  std::int64_t live_buys = 0;
  std::int64_t simulated_exits_tp = 0;
  std::int64_t simulated_exits_sl = 0;
  std::int64_t manual_exits = 0;  // sales asked for by the operator: neither TP nor SL
  std::int64_t trailing_exits = 0;
  std::int64_t time_exits = 0;
  std::int64_t partial_exits = 0;
  std::int64_t creator_exits = 0;
};

class TradingState {
 public:
  static constexpr double kLimitWindowSeconds = 3600.0;
  static constexpr double kStatsInterval = 60.0;

  // `now`: when the session began, in seconds since the epoch.
  explicit TradingState(double now) : LAST_STATS_PRINT(now) {}

  // Fewer than `max_per_hour` buys in the hour before `now`? Drops older entries.
  bool can_trade_now(double now, std::int64_t max_per_hour);
  // Records a buy made at `now`.
  void register_trade(double now) { trade_timestamps.push_back(now); }
  // Takes back the buy recorded at `at`: it ended before anything was sent.
  void unregister_trade(double at);

  // The statistics line when a minute has passed since the last one (which `now` then becomes).
  std::optional<std::string> stats_line_if_due(double now);
  // " | TRAIL_Exits=n …" for each exit in shown_exits; empty when none is on.
  std::string extra_exits_text() const;

  // Counts an exit that starts a sale by its reason: "TP", "SL", "TRAIL", "TIME",
  // "PARTIAL", "CREATOR"; anything else (MANUAL) apart.
  void count_exit(std::string_view reason);

  // The fees a trade on `curve` pays now, by the fee configuration last read from the
  // chain; today's published rates for a configuration that names none for it.
  solana::CurveFeeRates fee_rates(const solana::BondingCurve& curve) const;

  // A price in SOL as records show it: in USD at the last SOL price, else as it is.
  double shown_price(double sol) const { return sol_usd > 0 ? sol * sol_usd : sol; }

  // True the first time a trade's signature is seen: the stream may send one twice.
  // Remembers the last kRememberedTrades.
  bool first_sight(const std::string& signature);
  static constexpr std::size_t kRememberedTrades = 20'000;

  // The creator of an announced token, from its create message (the last kRememberedCreators).
  void note_creator(const std::string& mint, const std::string& creator);
  std::optional<std::string> creator_of(const std::string& mint) const;
  static constexpr std::size_t kRememberedCreators = 20'000;

  SessionStats stats;
  PositionBook positions;
  std::deque<double> trade_timestamps;
  double LAST_STATS_PRINT = 0;
  AsyncMutex buy_lock;  // buys pass one at a time: gates to registration

 private:
  std::deque<std::string> seen_order_;
  std::unordered_set<std::string> seen_trades_;
  std::deque<std::string> creator_order_;
  std::map<std::string, std::string> creators_;

 public:
  std::set<std::string> selling;  // mints whose sale runs as a task now: at most one each
  std::set<std::string> buying;   // mints whose live buy is in flight (past its gates, not settled)
  // Tokens the wallet holds that no position tracks, by mint (raw amounts, as read at start).
  std::map<std::string, std::uint64_t> untracked;
  bool paused = false;            // no buying while set (the operator's /pause); this run only
  double sol_usd = 0;             // USD a SOL, as Jupiter last priced it; 0 until then
  double sol_usd_at = 0;
  // The curve's fees as the chain publishes them; today's until they have been read.
  solana::CurveFees curve_fees = solana::published_curve_fees();
  bool told_insane_sol_price = false;  // a SOL price that cannot be true has been reported
  // The exits beyond TP and SL the settings turn on, counted in the statistics line.
  std::vector<std::string> shown_exits;
};

// The exits beyond TP and SL that `settings` turn on, as the statistics line names them.
std::vector<std::string> shown_exits(const Settings& settings);

// Is `hour` (UTC) inside the window from `start` to `end`? Equal hours mean all day;
// a window may run across midnight.
bool in_trading_window(std::int64_t start, std::int64_t end, std::int64_t hour);

enum class ExitTrigger { None, TakeProfit, StopLoss };

// Take profit at `tp_percent` above entry, stop loss at `sl_percent` below it.
ExitTrigger exit_trigger(double entry, double price, double tp_percent, double sl_percent);

}  // namespace krv
