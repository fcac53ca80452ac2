#pragma once
// One replay: the recorded candidates run, in recorded time, through the engine's own
// decisions under one set of settings (the filters, the trading window, the hourly and
// open-position limits, every exit rule), each buy and sale filled on the recorded curve
// after the assumed delay from decision to landing, with the curve's fees and the
// network fee. Pure: no network, no clock, no log.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/settings.h"
#include "engine/replay/recorded_market.h"

namespace krv::replay {

struct ReplayOptions {
  double latency_seconds = 0;  // from a decision to its trade landing
};

// The network fee of one trade, in SOL: a signature's 5,000 lamports and the priority fee.
double network_fee_sol(const Settings& settings);

struct SimulatedSale {
  double at = 0;
  std::string reason;  // TP, SL, TRAIL, TIME, PARTIAL, CREATOR
  double price = 0;    // SOL a token, as the exit saw it
  double proceeds = 0;  // SOL received, the curve's fee and the network fee taken off
  double fraction = 1;
};

struct SimulatedTrade {
  std::string mint;
  double decided_at = 0;
  double bought_at = 0;
  double entry_price = 0;  // SOL a token, as the engine would hold it
  double cost = 0;         // SOL paid, the network fee included
  std::uint64_t tokens = 0;
  std::vector<SimulatedSale> sales;
  bool open = false;        // still held when the recording ends
  double last_value = 0;    // an open trade: what selling it would bring at its last price
  double closed_at = 0;     // the last sale's landing, or the recording's end
  double proceeds() const;  // every sale's proceeds
  double profit() const;    // proceeds (and an open trade's last value) less the cost
};

struct ReplayResult {
  std::vector<SimulatedTrade> trades;  // by buy time
  std::vector<std::string> unpriced;   // passed every gate, but no recorded price at the fill
  std::size_t candidates = 0;
  std::size_t passed_filters = 0;
};

// `settings` tuned (apply_engine_to_globals) and `profile` the one they were tuned with.
ReplayResult simulate(const RecordedMarket& market, const Settings& settings, const EngineProfile& profile,
                      const ReplayOptions& options);

// The delay the sessions' own live trades took from decision to landing (their median);
// nothing when they made none (a dry run's land at once).
std::optional<double> session_latency(const RecordedMarket& market);

}  // namespace krv::replay
