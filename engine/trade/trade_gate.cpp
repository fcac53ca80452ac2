#include "engine/trade/trade_gate.h"

#include "engine/base/clock.h"
#include "engine/trade/engine.h"
#include "engine/trade/trading_state.h"

namespace krv {

bool can_trade_now(Engine& e) { return e.trading.can_trade_now(e.clock.now(), e.settings.MAX_TRADES_PER_HOUR); }

void register_trade(Engine& e) { e.trading.register_trade(e.clock.now()); }

bool in_trading_session(const Engine& e) {
  const std::int64_t start = e.settings.SESSION_START_HOUR_UTC;
  const std::int64_t end = e.settings.SESSION_END_HOUR_UTC;
  if (start == end) return true;  // the whole day, without reading the clock
  return in_trading_window(start, end, e.clock.utc_hour());
}

}  // namespace krv
