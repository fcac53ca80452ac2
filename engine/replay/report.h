#pragma once
// A replay's figures, as backtest summaries give them, and their forms: text for a
// person, JSON and CSV for tools.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/replay/simulation.h"

namespace krv::replay {

struct OpenAtEnd {
  std::string mint;
  double value_sol = 0;
  double profit_sol = 0;
};

struct CurvePoint {
  double at = 0;
  double profit_sol = 0;  // realised, summed up to `at`
};

struct Report {
  std::size_t trades = 0;  // positions bought and wholly sold
  std::size_t wins = 0;
  std::size_t losses = 0;
  double win_rate = 0;  // percent
  double profit_sol = 0;
  double profit_per_trade_sol = 0;
  std::optional<double> profit_factor;  // gross wins over gross losses; none without a loss
  double expectancy_sol = 0;            // win rate × average win − loss rate × average loss
  double max_drawdown_sol = 0;
  double best_trade_sol = 0;
  double worst_trade_sol = 0;
  double average_hold_seconds = 0;
  std::map<std::string, std::size_t> exits;  // by reason, partial sales included
  std::vector<std::string> unpriced;
  std::vector<OpenAtEnd> open_at_end;
  std::vector<CurvePoint> curve;
};

Report summarize(const ReplayResult& result);

// A settings set's name and what it changes from the recording's own settings.
struct NamedReport {
  std::string name;
  nlohmann::ordered_json changes;
  Report report;
  const ReplayResult* result = nullptr;  // for the trades
};

nlohmann::ordered_json report_json(const NamedReport& named, bool with_trades);
nlohmann::ordered_json trades_json(const ReplayResult& result);

// One text block per set; several sets (a sweep) as one table, a row each, in the order given.
std::string report_text(const std::vector<NamedReport>& sets, bool with_trades);

// One CSV row per set under a header line.
std::string report_csv(const std::vector<NamedReport>& sets);

}  // namespace krv::replay
