// The UTC trading window and the hourly trade limit, against a clock the test sets.

#include "engine/trade/trade_gate.h"

#include <gtest/gtest.h>

#include "unit/trade/trade_harness.h"

namespace krv {
namespace {

using trade_testing::Harness;

struct WindowCase {
  std::int64_t start, end;
  int hour, minute, second;
  bool open;
};

class TradingWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(TradingWindow, FollowsTheUtcHour) {
  const WindowCase c = GetParam();
  Settings s;
  s.SESSION_START_HOUR_UTC = c.start;
  s.SESSION_END_HOUR_UTC = c.end;
  Harness h(s);
  h.clock.set_utc(c.hour, c.minute, c.second);
  EXPECT_EQ(in_trading_session(h.engine()), c.open);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, TradingWindow,
    ::testing::Values(
        // The default window 0–23: the hour 23 is outside.
        WindowCase{0, 23, 0, 0, 0, true}, WindowCase{0, 23, 22, 59, 59, true}, WindowCase{0, 23, 23, 0, 0, false},
        WindowCase{0, 23, 23, 59, 59, false},
        // Across midnight: 22:00 to 05:59.
        WindowCase{22, 6, 21, 59, 59, false}, WindowCase{22, 6, 22, 0, 0, true}, WindowCase{22, 6, 0, 30, 0, true},
        WindowCase{22, 6, 5, 59, 59, true}, WindowCase{22, 6, 6, 0, 0, false},
        // Equal hours: the whole day.
        WindowCase{5, 5, 4, 0, 0, true}, WindowCase{5, 5, 5, 0, 0, true}, WindowCase{0, 0, 23, 0, 0, true},
        // Hours outside 0–23 just take part in the comparisons.
        WindowCase{0, 24, 23, 59, 0, true}, WindowCase{30, 40, 12, 0, 0, false}, WindowCase{30, 40, 23, 0, 0, false},
        WindowCase{20, 30, 19, 59, 59, false}, WindowCase{20, 30, 20, 0, 0, true}, WindowCase{20, 30, 23, 59, 59, true},
        WindowCase{20, 30, 0, 0, 0, false}));

class HourlyLimit : public ::testing::Test {
 protected:
  HourlyLimit() : h(limit_of(18)) {}
  static Settings limit_of(std::int64_t n) {
    Settings s;
    s.MAX_TRADES_PER_HOUR = n;
    return s;
  }
  Harness h;
};

TEST_F(HourlyLimit, FullUntilTheOldestBuyIsMoreThanAnHourOld) {
  Engine& e = h.engine();
  const double t0 = h.clock.t;
  for (int i = 0; i < 18; ++i) {
    ASSERT_TRUE(can_trade_now(e)) << i;
    register_trade(e);
    h.clock.t += 10;  // buys at t0, t0+10, ..., t0+170
  }
  h.clock.t = t0 + 3600;  // the oldest is exactly an hour old: it still counts
  EXPECT_FALSE(can_trade_now(e));
  EXPECT_EQ(e.trade_timestamps.size(), 18u);

  h.clock.t = t0 + 3600.5;  // only the oldest has aged out
  EXPECT_TRUE(can_trade_now(e));
  EXPECT_EQ(e.trade_timestamps.size(), 17u);
  EXPECT_EQ(e.trade_timestamps.front(), t0 + 10);
}

TEST_F(HourlyLimit, OnlyTheFrontIsTrimmed) {
  Engine& e = h.engine();
  // A clock set back between two buys leaves an old entry behind a newer one.
  const double t0 = h.clock.t;
  register_trade(e);
  h.clock.t = t0 - 5000;
  register_trade(e);
  h.clock.t = t0 + 100;
  EXPECT_TRUE(can_trade_now(e));
  EXPECT_EQ(e.trade_timestamps.size(), 2u);
}

TEST_F(HourlyLimit, AClockSetForwardEmptiesTheQueue) {
  Engine& e = h.engine();
  for (int i = 0; i < 18; ++i) register_trade(e);
  EXPECT_FALSE(can_trade_now(e));
  h.clock.t += 3601;
  EXPECT_TRUE(can_trade_now(e));
  EXPECT_TRUE(e.trade_timestamps.empty());
}

}  // namespace
}  // namespace krv
