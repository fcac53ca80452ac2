#include "engine/trade/exit_rules.h"

#include "engine/base/settings.h"
#include "engine/trade/trading_state.h"
#include "engine/trade/valuation.h"

namespace krv {

ExitRules exit_rules_of(const Settings& s) {
  ExitRules rules;
  rules.take_profit_percent = s.TP;
  rules.stop_loss_percent = s.SL;
  rules.trailing_stop_percent = s.TRAILING_STOP;
  rules.trailing_activation_percent = s.TRAILING_ACTIVATION;
  rules.max_hold_minutes = s.MAX_HOLD_MINUTES;
  rules.partial_take_profit_percent = s.PARTIAL_TP;
  rules.partial_take_profit_fraction = s.PARTIAL_TP_FRACTION;
  rules.exit_on_creator_sell = s.EXIT_ON_CREATOR_SELL;
  return rules;
}

namespace {

bool trailing_stop_hit(const ExitRules& r, const PositionMark& m) {
  if (r.trailing_stop_percent <= 0 || m.peak_value <= 0) return false;
  const bool active = at_or_above(m.peak_value, m.cost * (1 + r.trailing_activation_percent / 100));
  return active && at_or_below(m.value, m.peak_value * (1 - r.trailing_stop_percent / 100));
}

}  // namespace

Exit decide_exit(const ExitRules& r, const PositionMark& m) {
  if (r.exit_on_creator_sell && m.creator_sold) return Exit::Creator;
  // An entry of 0 makes every price a take profit, as it always has; no entry, no line.
  if (m.entry_known && m.price > 0) {
    switch (exit_trigger(m.entry_price, m.price, r.take_profit_percent, r.stop_loss_percent)) {
      case ExitTrigger::StopLoss: return Exit::StopLoss;
      case ExitTrigger::TakeProfit: return Exit::TakeProfit;
      case ExitTrigger::None: break;
    }
  }
  if (trailing_stop_hit(r, m)) return Exit::Trailing;
  if (r.max_hold_minutes > 0 && m.held_seconds >= r.max_hold_minutes * 60) return Exit::Time;
  if (r.partial_take_profit_percent > 0 && r.partial_take_profit_fraction > 0 && !m.partial_taken &&
      m.entry_known && m.entry_price > 0 && at_or_above(m.price, m.entry_price * (1 + r.partial_take_profit_percent / 100)))
    return Exit::Partial;
  return Exit::None;
}

std::string_view exit_reason(Exit exit) {
  switch (exit) {
    case Exit::TakeProfit: return "TP";
    case Exit::StopLoss: return "SL";
    case Exit::Trailing: return "TRAIL";
    case Exit::Time: return "TIME";
    case Exit::Partial: return "PARTIAL";
    case Exit::Creator: return "CREATOR";
    case Exit::None: break;
  }
  return "";
}

}  // namespace krv
