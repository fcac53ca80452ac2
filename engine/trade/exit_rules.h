#pragma once
// When a held position is sold, decided on plain values: the engine decides it on each
// price it sees, and a replay of a recorded session with the same rules decides it the
// same way. Prices are SOL a whole token, values SOL; a rule at 0 (or false) is off.

#include <optional>
#include <string_view>

namespace krv {

struct Settings;

struct ExitRules {
  double take_profit_percent = 0;   // the price this much above the entry
  double stop_loss_percent = 0;     // the price this much below the entry
  double trailing_stop_percent = 0;        // the value this much below its highest since the buy
  double trailing_activation_percent = 0;  // once the value has been this much above the cost
  double max_hold_minutes = 0;
  double partial_take_profit_percent = 0;  // the price this much above the entry, once
  double partial_take_profit_fraction = 0;
  bool exit_on_creator_sell = false;
};

// The rules the settings set.
ExitRules exit_rules_of(const Settings& settings);

// A position as the rules see it at one moment.
struct PositionMark {
  double entry_price = 0;  // SOL a token at the buy
  bool entry_known = true; // without an entry the price lines are off; value and time still count
  double price = 0;        // SOL a token now
  double cost = 0;         // SOL spent on what is held now
  double value = 0;        // SOL selling what is held would bring now
  double peak_value = 0;   // the highest value since the buy, now's included
  double held_seconds = 0;
  bool partial_taken = false;
  bool creator_sold = false;  // the token's creator has sold since the buy
};

enum class Exit { None, TakeProfit, StopLoss, Trailing, Time, Partial, Creator };

// The exit the position takes now, or None. A creator's sale goes first, then the stop
// loss, the take profit, the trailing stop, the time limit and the partial take profit.
// A position whose entry is not known yet can leave only by its creator, its trailing
// stop or its time.
Exit decide_exit(const ExitRules& rules, const PositionMark& mark);

// How records, the journal and the statistics name an exit: "TP", "SL", "TRAIL",
// "TIME", "PARTIAL", "CREATOR"; empty for None.
std::string_view exit_reason(Exit exit);

// Whether the exit sells only a part of the position.
inline bool is_partial(Exit exit) { return exit == Exit::Partial; }

}  // namespace krv
