// When a held position is sold, on plain values: each rule alone, their order, and a
// rule at 0 left off.

#include "engine/trade/exit_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krv {
namespace {

// Bought 1 SOL of tokens at 1e-6 SOL a token.
PositionMark bought() {
  PositionMark m;
  m.entry_price = 1e-6;
  m.price = 1e-6;
  m.cost = 1.0;
  m.value = 0.98;
  m.peak_value = 0.98;
  m.held_seconds = 10;
  return m;
}

ExitRules take_profit_and_stop_loss() {
  ExitRules r;
  r.take_profit_percent = 250;
  r.stop_loss_percent = 60;
  return r;
}

struct Case {
  const char* name;
  void (*rules)(ExitRules&);
  void (*mark)(PositionMark&);
  Exit exit;
};

void none(ExitRules&) {}

TEST(ExitRules, EachRuleOnItsOwnAndTheirOrder) {
  const std::vector<Case> cases = {
      {"held as bought", none, [](PositionMark&) {}, Exit::None},
      {"at take profit", none, [](PositionMark& m) { m.price = 3.5e-6; }, Exit::TakeProfit},
      {"just under take profit", none, [](PositionMark& m) { m.price = 3.49e-6; }, Exit::None},
      {"at stop loss", none, [](PositionMark& m) { m.price = 0.4e-6; }, Exit::StopLoss},
      {"no price yet", none, [](PositionMark& m) { m.price = 0; }, Exit::None},
      // Trailing: up 50 % on the cost, then 20 % off the peak.
      {"trailing: off the peak once up", [](ExitRules& r) { r.trailing_stop_percent = 20, r.trailing_activation_percent = 50; },
       [](PositionMark& m) { m.peak_value = 1.6, m.value = 1.28, m.price = 1.3e-6; }, Exit::Trailing},
      {"trailing: not that far off", [](ExitRules& r) { r.trailing_stop_percent = 20, r.trailing_activation_percent = 50; },
       [](PositionMark& m) { m.peak_value = 1.6, m.value = 1.29, m.price = 1.3e-6; }, Exit::None},
      {"trailing: never up enough to start", [](ExitRules& r) { r.trailing_stop_percent = 20, r.trailing_activation_percent = 50; },
       [](PositionMark& m) { m.peak_value = 1.4, m.value = 1.0; }, Exit::None},
      {"trailing from the buy", [](ExitRules& r) { r.trailing_stop_percent = 20; },
       [](PositionMark& m) { m.peak_value = 1.0, m.value = 0.79; }, Exit::Trailing},
      {"trailing off", none, [](PositionMark& m) { m.peak_value = 1.6, m.value = 1.0; }, Exit::None},
      {"held its time", [](ExitRules& r) { r.max_hold_minutes = 30; }, [](PositionMark& m) { m.held_seconds = 1800; },
       Exit::Time},
      {"not yet its time", [](ExitRules& r) { r.max_hold_minutes = 30; }, [](PositionMark& m) { m.held_seconds = 1799; },
       Exit::None},
      {"a part at its level", [](ExitRules& r) { r.partial_take_profit_percent = 100, r.partial_take_profit_fraction = 0.5; },
       [](PositionMark& m) { m.price = 2e-6; }, Exit::Partial},
      {"the part once only", [](ExitRules& r) { r.partial_take_profit_percent = 100, r.partial_take_profit_fraction = 0.5; },
       [](PositionMark& m) { m.price = 2e-6, m.partial_taken = true; }, Exit::None},
      {"the whole at take profit past the part's level", [](ExitRules& r) { r.partial_take_profit_percent = 100, r.partial_take_profit_fraction = 0.5; },
       [](PositionMark& m) { m.price = 4e-6; }, Exit::TakeProfit},
      {"the creator sold", [](ExitRules& r) { r.exit_on_creator_sell = true; }, [](PositionMark& m) { m.creator_sold = true; },
       Exit::Creator},
      {"the creator sold, the rule off", none, [](PositionMark& m) { m.creator_sold = true; }, Exit::None},
      // A creator's sale and a stop loss at once: out on the creator's.
      {"creator before stop loss", [](ExitRules& r) { r.exit_on_creator_sell = true; },
       [](PositionMark& m) { m.creator_sold = true, m.price = 0.1e-6; }, Exit::Creator},
      {"stop loss before the time limit", [](ExitRules& r) { r.max_hold_minutes = 1; },
       [](PositionMark& m) { m.held_seconds = 600, m.price = 0.1e-6; }, Exit::StopLoss},
      // Without an entry (no fill read, no price yet) the price lines are off; time, the
      // trailing stop on the value and the creator still count.
      {"no entry: far up is no take profit", none, [](PositionMark& m) { m.entry_known = false, m.price = 9e-6; },
       Exit::None},
      {"no entry: far down is no stop loss", none, [](PositionMark& m) { m.entry_known = false, m.price = 0.1e-6; },
       Exit::None},
      {"no entry: no part taken", [](ExitRules& r) { r.partial_take_profit_percent = 100, r.partial_take_profit_fraction = 0.5; },
       [](PositionMark& m) { m.entry_known = false, m.price = 2e-6; }, Exit::None},
      {"no entry, no price: held its time", [](ExitRules& r) { r.max_hold_minutes = 30; },
       [](PositionMark& m) { m.entry_known = false, m.entry_price = 0, m.price = 0, m.held_seconds = 1800; }, Exit::Time},
      {"no entry: not yet its time", [](ExitRules& r) { r.max_hold_minutes = 30; },
       [](PositionMark& m) { m.entry_known = false, m.entry_price = 0, m.held_seconds = 1799; }, Exit::None},
      {"no entry: off its peak", [](ExitRules& r) { r.trailing_stop_percent = 20; },
       [](PositionMark& m) { m.entry_known = false, m.peak_value = 1.6, m.value = 1.2; }, Exit::Trailing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExitRules rules = take_profit_and_stop_loss();
    c.rules(rules);
    PositionMark mark = bought();
    c.mark(mark);
    EXPECT_EQ(decide_exit(rules, mark), c.exit);
  }
}

// A line exactly reached is crossed, also when the prices came in USD through SOL's price
// and the division left the multiple a unit in the last place short (0.00035 / 150 over
// 0.0001 / 150 is 3.4999999999999996), and a price a hair short of it is not.
TEST(ExitRules, ALineExactlyReachedIsCrossed) {
  struct Line {
    const char* name;
    double entry_usd, price_usd, sol_usd;
    Exit exit;
  };
  const std::vector<Line> lines = {
      {"take profit at 3.5 times, through SOL's price", 0.0001, 0.00035, 150, Exit::TakeProfit},
      {"take profit at another SOL price", 0.0001, 0.00035, 187.31, Exit::TakeProfit},
      {"stop loss at 0.4 times, through SOL's price", 0.0001, 0.00004, 150, Exit::StopLoss},
      {"stop loss at another SOL price", 0.00003, 0.000012, 163.7, Exit::StopLoss},
      {"just short of take profit", 0.0001, 0.00035 * (1 - 1e-9), 150, Exit::None},
      {"just above the stop loss", 0.0001, 0.00004 * (1 + 1e-9), 150, Exit::None},
  };
  for (const Line& l : lines) {
    SCOPED_TRACE(l.name);
    PositionMark m = bought();
    m.entry_price = l.entry_usd / l.sol_usd;
    m.price = l.price_usd / l.sol_usd;
    EXPECT_EQ(decide_exit(take_profit_and_stop_loss(), m), l.exit);
  }
  // The example itself misses by one unit in the last place.
  EXPECT_LT(0.00035 / 150 / (0.0001 / 150), 3.5);
}

TEST(ExitRules, EachExitHasItsName) {
  EXPECT_EQ(exit_reason(Exit::TakeProfit), "TP");
  EXPECT_EQ(exit_reason(Exit::StopLoss), "SL");
  EXPECT_EQ(exit_reason(Exit::Trailing), "TRAIL");
  EXPECT_EQ(exit_reason(Exit::Time), "TIME");
  EXPECT_EQ(exit_reason(Exit::Partial), "PARTIAL");
  EXPECT_EQ(exit_reason(Exit::Creator), "CREATOR");
  EXPECT_EQ(exit_reason(Exit::None), "");
}

}  // namespace
}  // namespace krv
