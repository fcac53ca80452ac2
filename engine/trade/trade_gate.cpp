#include "engine/trade/trade_gate.h"

#include "engine/base/clock.h"
#include "engine/trade/engine.h"

namespace krv {

namespace {
constexpr double kLimitWindowSeconds = 3600.0;
}

bool can_trade_now(Engine& e) {
  const double now = e.clock.now();
  auto& q = e.trade_timestamps;
  // Only the front is looked at: entries are appended in time order. One exactly
  // an hour old still counts.
  while (!q.empty() && now - q.front() > kLimitWindowSeconds) q.pop_front();
  return static_cast<std::int64_t>(q.size()) < e.settings.MAX_TRADES_PER_HOUR;
}

void register_trade(Engine& e) { e.trade_timestamps.push_back(e.clock.now()); }

bool in_trading_session(const Engine& e) {
  const std::int64_t start = e.settings.SESSION_START_HOUR_UTC;
  const std::int64_t end = e.settings.SESSION_END_HOUR_UTC;
  if (start == end) return true;  // the whole day, without reading the clock
  const std::int64_t hour = e.clock.utc_hour();
  if (start < end) return start <= hour && hour < end;
  return hour >= start || hour < end;  // a window across midnight
}

}  // namespace krv
