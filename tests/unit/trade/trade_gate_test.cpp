// The UTC trading window on the engine's clock, which the test sets.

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

// "From22To6At055959Open": the window, the time of day and the verdict.
std::string case_name(const WindowCase& c) {
  const auto two = [](int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  return "From" + std::to_string(c.start) + "To" + std::to_string(c.end) + "At" + two(c.hour) + two(c.minute) +
         two(c.second) + (c.open ? "Open" : "Closed");
}

// How ctest's listing shows the case, instead of its bytes.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << case_name(c); }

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
        WindowCase{20, 30, 0, 0, 0, false}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return case_name(info.param); });

}  // namespace
}  // namespace krv
