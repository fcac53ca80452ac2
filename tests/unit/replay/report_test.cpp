// A replay's summary: the figures of backtest reports, worked out by hand on four trades.

#include "engine/replay/report.h"

#include <gtest/gtest.h>

namespace krv::replay {
namespace {

SimulatedTrade closed(const std::string& mint, double bought, double sold, double profit, const char* reason) {
  SimulatedTrade t;
  t.mint = mint;
  t.bought_at = bought;
  t.cost = 1;
  t.sales.push_back(SimulatedSale{sold, reason, 0, 1 + profit, 1});
  t.closed_at = sold;
  return t;
}

TEST(ReplayReport, FiguresOfClosedTradesInTheOrderTheyClosed) {
  ReplayResult result;
  // Listed by buy; they close in another order: +0.5, -0.2, -0.3, +0.1.
  result.trades = {closed("A", 0, 100, 0.5, "TP"), closed("B", 10, 400, 0.1, "TIME"), closed("C", 20, 200, -0.2, "SL"),
                   closed("D", 30, 300, -0.3, "SL")};
  SimulatedTrade open;
  open.mint = "E";
  open.cost = 1;
  open.open = true;
  open.last_value = 0.8;
  result.trades.push_back(open);
  result.unpriced = {"F"};
  const Report r = summarize(result);
  EXPECT_EQ(r.trades, 4u);
  EXPECT_EQ(r.wins, 2u);
  EXPECT_EQ(r.losses, 2u);
  EXPECT_DOUBLE_EQ(r.win_rate, 50);
  EXPECT_NEAR(r.profit_sol, 0.1, 1e-12);
  EXPECT_NEAR(r.profit_per_trade_sol, 0.025, 1e-12);
  EXPECT_NEAR(*r.profit_factor, 0.6 / 0.5, 1e-12);
  EXPECT_NEAR(r.expectancy_sol, 0.5 * 0.3 - 0.5 * 0.25, 1e-12);
  EXPECT_NEAR(r.max_drawdown_sol, 0.5, 1e-12);  // from +0.5 down to 0 before the last win
  EXPECT_NEAR(r.best_trade_sol, 0.5, 1e-12);
  EXPECT_NEAR(r.worst_trade_sol, -0.3, 1e-12);
  EXPECT_DOUBLE_EQ(r.average_hold_seconds, (100 + 390 + 180 + 270) / 4.0);
  EXPECT_EQ(r.exits.at("SL"), 2u);
  EXPECT_EQ(r.exits.at("TP"), 1u);
  EXPECT_EQ(r.exits.at("TRAIL"), 0u);
  ASSERT_EQ(r.open_at_end.size(), 1u);
  EXPECT_NEAR(r.open_at_end[0].profit_sol, -0.2, 1e-12);
  EXPECT_EQ(r.unpriced, std::vector<std::string>{"F"});
  ASSERT_EQ(r.curve.size(), 4u);
  EXPECT_DOUBLE_EQ(r.curve[1].at, 200);
  EXPECT_NEAR(r.curve[3].profit_sol, 0.1, 1e-12);

  // Without a loss there is no profit factor, and JSON says so with null.
  ReplayResult winners;
  winners.trades = {closed("A", 0, 100, 0.5, "TP")};
  const nlohmann::ordered_json j = report_json(NamedReport{"set 1", {}, summarize(winners), &winners}, true);
  EXPECT_TRUE(j["report"]["profit_factor"].is_null());
  EXPECT_EQ(j["trades"].size(), 1u);
  EXPECT_EQ(j["report"]["exits"]["TP"], 1);
}

}  // namespace
}  // namespace krv::replay
