// The trading rules on plain values: the hourly limit, the trading window and the
// exit triggers, with no engine and no server.

#include "engine/trade/trading_state.h"

#include <gtest/gtest.h>

#include <cmath>

namespace krv {
namespace {

constexpr double t0 = 1'700'000'000.0;

TEST(HourlyLimit, FullUntilTheOldestBuyIsMoreThanAnHourOld) {
  TradingState state(t0);
  for (int i = 0; i < 18; ++i) {
    ASSERT_TRUE(state.can_trade_now(t0 + 10 * i, 18)) << i;
    state.register_trade(t0 + 10 * i);  // buys at t0, t0+10, ..., t0+170
  }
  // The oldest is exactly an hour old: it still counts.
  EXPECT_FALSE(state.can_trade_now(t0 + 3600, 18));
  EXPECT_EQ(state.trade_timestamps.size(), 18u);

  // Only the oldest has aged out.
  EXPECT_TRUE(state.can_trade_now(t0 + 3600.5, 18));
  EXPECT_EQ(state.trade_timestamps.size(), 17u);
  EXPECT_EQ(state.trade_timestamps.front(), t0 + 10);
}

TEST(HourlyLimit, OnlyTheFrontIsTrimmed) {
  TradingState state(t0);
  // A clock set back between two buys leaves an old entry behind a newer one.
  state.register_trade(t0);
  state.register_trade(t0 - 5000);
  EXPECT_TRUE(state.can_trade_now(t0 + 100, 18));
  EXPECT_EQ(state.trade_timestamps.size(), 2u);
}

TEST(HourlyLimit, AClockSetForwardEmptiesTheQueue) {
  TradingState state(t0);
  for (int i = 0; i < 18; ++i) state.register_trade(t0);
  EXPECT_FALSE(state.can_trade_now(t0, 18));
  EXPECT_TRUE(state.can_trade_now(t0 + 3601, 18));
  EXPECT_TRUE(state.trade_timestamps.empty());
}

TEST(StatsLine, DueOnlyAfterAMinuteAndThenRestarts) {
  TradingState state(t0);
  state.stats.tokens_seen = 3;
  EXPECT_FALSE(state.stats_line_if_due(t0 + 60));  // a minute exactly is not yet past
  auto line = state.stats_line_if_due(t0 + 60.5);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "[STATS] Seen=3 | DexOK=0 | Passed=0 | DRY_BUYS=0 | LIVE_BUYS=0 | TP_Exits=0 | SL_Exits=0 | OpenPos=0");
  EXPECT_EQ(state.LAST_STATS_PRINT, t0 + 60.5);
  EXPECT_FALSE(state.stats_line_if_due(t0 + 61));
}

TEST(TradingWindow, HoursOfTheDay) {
  struct Case {
    std::int64_t start, end, hour;
    bool open;
  };
  const Case cases[] = {
      {0, 23, 0, true},    {0, 23, 22, true},  {0, 23, 23, false},                     // the default window
      {22, 6, 21, false},  {22, 6, 22, true},  {22, 6, 5, true},   {22, 6, 6, false},  // across midnight
      {5, 5, 4, true},     {0, 0, 23, true},                                           // equal hours: all day
      {30, 40, 12, false}, {20, 30, 23, true},  // hours past 23 compare as numbers
  };
  for (const auto& c : cases)
    EXPECT_EQ(in_trading_window(c.start, c.end, c.hour), c.open) << c.start << "-" << c.end << " at " << c.hour;
}

TEST(ExitTriggers, AtOrBeyondTheLevels) {
  struct Case {
    double tp, sl, entry, price;
    ExitTrigger expected;
  };
  const double odd = 0.00012345;
  const Case cases[] = {
      {250, 60, 1.0, 3.5, ExitTrigger::TakeProfit},
      // A unit in the last place from the line is the line: a price through SOL's price misses it so.
      {250, 60, 1.0, std::nextafter(3.5, 0.0), ExitTrigger::TakeProfit},
      {250, 60, 1.0, 3.5 * (1 - 1e-9), ExitTrigger::None},
      {250, 60, 1.0, 0.4, ExitTrigger::StopLoss},
      {250, 60, 1.0, std::nextafter(0.4, 1.0), ExitTrigger::StopLoss},
      {250, 60, 1.0, 0.4 * (1 + 1e-9), ExitTrigger::None},
      {250, 60, odd, odd * (1 + 250.0 / 100), ExitTrigger::TakeProfit},
      {100, 25, odd, odd * (1 - 25.0 / 100), ExitTrigger::StopLoss},
      {250, 60, 1.0, 2.0, ExitTrigger::None},
      {-70, -50, 1.0, 1.0, ExitTrigger::TakeProfit},  // both hold: take profit wins
      {250, 60, 0.0, 0.5, ExitTrigger::TakeProfit},   // an entry of 0 makes every price a take profit
  };
  for (const auto& c : cases)
    EXPECT_EQ(exit_trigger(c.entry, c.price, c.tp, c.sl), c.expected) << c.entry << " -> " << c.price;
}

}  // namespace
}  // namespace krv
