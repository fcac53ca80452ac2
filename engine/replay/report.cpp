/*
 * Turns the simulated trades of a replay into summary figures and writes these as JSON, text or
 * CSV. summarize sets open positions aside, orders the closed ones by closing time and goes
 * through them once, so running profit, drawdown and curve follow the order in which results were
 * realised. The writers work from the finished Report and turn to the ReplayResult only to list
 * single trades. That result is held by a plain pointer, so it must outlive the writing.
 */
#include "engine/replay/report.h"

#include <algorithm>
#include <cstdio>

namespace krv::replay {

namespace {

std::string fixed(double v, int digits) {
  // snprintf never writes past the buffer; a longer number would be cut short.
  char out[64];
  std::snprintf(out, sizeof out, "%.*f", digits, v);
  return out;
}

// The minus sign comes from the number itself, so only the plus is added: 0 gives "+0.0000" and
// -0.5 gives "-0.5000".
std::string signed_sol(double v) { return (v >= 0 ? "+" : "") + fixed(v, 4); }

// Each unit runs to one and a half of the next: 89 gives "89 s", 90 gives "1.5 min" and 5400 gives
// "1.5 h".
std::string duration(double seconds) {
  if (seconds < 90) return fixed(seconds, 0) + " s";
  if (seconds < 5400) return fixed(seconds / 60, 1) + " min";
  return fixed(seconds / 3600, 1) + " h";
}

// Sets which exit reasons are written and in what order. summarize puts a zero for each into
// exits, and the writers rely on that: at() would throw on a Report without them. A sale with a
// reason not listed here is counted in the map but does not show in the output.
constexpr const char* kReasons[] = {"TP", "SL", "TRAIL", "TIME", "PARTIAL", "CREATOR"};

}  // namespace

Report summarize(const ReplayResult& result) {
  Report r;
  for (const char* reason : kReasons) r.exits[reason] = 0;
  double gross_win = 0, gross_loss = 0, held = 0, peak = 0, running = 0;
  std::vector<const SimulatedTrade*> closed;
  for (const SimulatedTrade& t : result.trades) {
    // Counts sales, not trades, and does so for open positions too. A trade sold as PARTIAL and
    // then TP adds one to each reason but only one to trades.
    for (const SimulatedSale& sale : t.sales) ++r.exits[sale.reason];
    if (t.open) {
      // An open position's profit rests on its last value, so it stays out of every realised
      // figure and is listed separately.
      r.open_at_end.push_back(OpenAtEnd{t.mint, t.last_value, t.profit()});
      continue;
    }
    closed.push_back(&t);
  }
  // Peak and drawdown depend on the order of results, so the trades must be sorted before the loop
  // below.
  std::sort(closed.begin(), closed.end(), [](auto* a, auto* b) { return a->closed_at < b->closed_at; });
  for (const SimulatedTrade* t : closed) {
    const double profit = t->profit();
    ++r.trades;
    // A trade that breaks even counts as a loss, though it adds nothing to gross_loss. Subtracting
    // the negative profit keeps gross_loss positive.
    if (profit > 0) {
      ++r.wins;
      gross_win += profit;
    } else {
      ++r.losses;
      gross_loss -= profit;
    }
    // The first trade sets both extremes; starting from 0, a run of losses alone would show a best
    // trade of 0.
    r.best_trade_sol = r.trades == 1 ? profit : std::max(r.best_trade_sol, profit);
    r.worst_trade_sol = r.trades == 1 ? profit : std::min(r.worst_trade_sol, profit);
    held += t->closed_at - t->bought_at;
    running += profit;
    // The peak starts at 0, so losses before the first gain count as drawdown. Profits of -1, +3,
    // -0.5 and -1 run to -1, 2, 1.5 and 0.5; the peak reaches 2 and the largest drawdown is 2 -
    // 0.5 = 1.5.
    peak = std::max(peak, running);
    r.max_drawdown_sol = std::max(r.max_drawdown_sol, peak - running);
    r.curve.push_back(CurvePoint{t->closed_at, running});
  }
  r.profit_sol = running;
  // Without a closed trade the averages stay 0 instead of dividing by zero.
  if (r.trades > 0) {
    const double n = static_cast<double>(r.trades);
    r.win_rate = 100.0 * static_cast<double>(r.wins) / n;
    r.profit_per_trade_sol = r.profit_sol / n;
    r.average_hold_seconds = held / n;
    const double average_win = r.wins ? gross_win / static_cast<double>(r.wins) : 0;
    const double average_loss = r.losses ? gross_loss / static_cast<double>(r.losses) : 0;
    // Three wins averaging 0.2 and one loss of 0.4 give 0.75 × 0.2 - 0.25 × 0.4 = 0.05. As each
    // trade is either a win or a loss, this matches the profit per trade apart from rounding: 0.2
    // / 4.
    r.expectancy_sol = r.win_rate / 100 * average_win - (1 - r.win_rate / 100) * average_loss;
  }
  // Stays unset when nothing was lost, as the ratio would have no finite value. The example above
  // gives 0.6 / 0.4 = 1.5.
  if (gross_loss > 0) r.profit_factor = gross_win / gross_loss;
  r.unpriced = result.unpriced;
  return r;
}

nlohmann::ordered_json trades_json(const ReplayResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const SimulatedTrade& t : result.trades) {
    nlohmann::ordered_json j;
    j["mint"] = t.mint;
    j["decided_at"] = t.decided_at;
    j["bought_at"] = t.bought_at;
    j["entry_price_sol"] = t.entry_price;
    j["cost_sol"] = t.cost;
    // The count is held in millionths of a token: 2500000 is written as 2.5.
    j["tokens"] = static_cast<double>(t.tokens) / 1e6;
    j["sales"] = nlohmann::ordered_json::array();
    for (const SimulatedSale& s : t.sales)
      j["sales"].push_back({{"at", s.at}, {"reason", s.reason}, {"price_sol", s.price}, {"fraction", s.fraction},
                            {"proceeds_sol", s.proceeds}});
    j["open"] = t.open;
    if (t.open) j["value_sol"] = t.last_value;
    j["closed_at"] = t.closed_at;
    j["profit_sol"] = t.profit();
    out.push_back(std::move(j));
  }
  return out;
}

nlohmann::ordered_json report_json(const NamedReport& named, bool with_trades) {
  const Report& r = named.report;
  nlohmann::ordered_json j;
  j["name"] = named.name;
  j["changes"] = named.changes.is_null() ? nlohmann::ordered_json::object() : named.changes;
  // ordered_json keeps its members in a vector, so adding a key to j can move them and leave this
  // reference dangling. Finish everything under rep before adding "curve" or "trades".
  auto& rep = j["report"];
  rep["trades"] = r.trades;
  rep["wins"] = r.wins;
  rep["losses"] = r.losses;
  rep["win_rate"] = r.win_rate;
  rep["profit_sol"] = r.profit_sol;
  rep["profit_per_trade_sol"] = r.profit_per_trade_sol;
  // A missing factor is written as null, so a reader cannot mistake it for 0.
  rep["profit_factor"] = r.profit_factor ? nlohmann::ordered_json(*r.profit_factor) : nlohmann::ordered_json();
  rep["expectancy_sol"] = r.expectancy_sol;
  rep["max_drawdown_sol"] = r.max_drawdown_sol;
  rep["best_trade_sol"] = r.best_trade_sol;
  rep["worst_trade_sol"] = r.worst_trade_sol;
  rep["average_hold_seconds"] = r.average_hold_seconds;
  rep["exits"] = nlohmann::ordered_json::object();
  // Reasons with a count of zero are written too, so the keys are the same in each report;
  // exits_text leaves them out.
  for (const char* reason : kReasons) rep["exits"][reason] = r.exits.at(reason);
  rep["unpriced"] = r.unpriced;
  rep["open_at_end"] = nlohmann::ordered_json::array();
  for (const OpenAtEnd& o : r.open_at_end)
    rep["open_at_end"].push_back({{"mint", o.mint}, {"value_sol", o.value_sol}, {"profit_sol", o.profit_sol}});
  j["curve"] = nlohmann::ordered_json::array();
  for (const CurvePoint& p : r.curve) j["curve"].push_back({{"at", p.at}, {"profit_sol", p.profit_sol}});
  // Trades appear only if they are asked for and the set carries its result.
  if (with_trades && named.result) j["trades"] = trades_json(*named.result);
  return j;
}

namespace {

std::string exits_text(const Report& r) {
  std::string out;
  for (const char* reason : kReasons)
    if (r.exits.at(reason)) out += (out.empty() ? "" : " ") + std::string(reason) + "=" + std::to_string(r.exits.at(reason));
  return out.empty() ? "none" : out;
}

// dump keeps JSON quoting, so a number shows as a=1 and a string as b="x".
std::string changes_text(const nlohmann::ordered_json& changes) {
  if (!changes.is_object() || changes.empty()) return "as recorded";
  std::string out;
  for (const auto& [key, value] : changes.items()) out += (out.empty() ? "" : " ") + key + "=" + value.dump();
  return out;
}

std::string block(const NamedReport& n, bool with_trades) {
  const Report& r = n.report;
  std::string out = "== " + n.name + " (" + changes_text(n.changes) + ")\n";
  auto line = [&](const std::string& label, const std::string& value) {
    std::string padded = label;
    // Pads labels to 24 columns so that the values line up; taking the larger size keeps a longer
    // label from being cut.
    padded.resize(std::max<std::size_t>(padded.size(), 24), ' ');
    out += "  " + padded + value + "\n";
  };
  line("Trades", std::to_string(r.trades) + " (" + std::to_string(r.wins) + " won, " + std::to_string(r.losses) + " lost)");
  line("Win rate", fixed(r.win_rate, 1) + " %");
  line("Profit", signed_sol(r.profit_sol) + " SOL (" + signed_sol(r.profit_per_trade_sol) + " a trade)");
  line("Profit factor", r.profit_factor ? fixed(*r.profit_factor, 2) : "no losing trade");
  line("Expectancy", signed_sol(r.expectancy_sol) + " SOL a trade");
  line("Max drawdown", fixed(r.max_drawdown_sol, 4) + " SOL");
  line("Best / worst trade", signed_sol(r.best_trade_sol) + " / " + signed_sol(r.worst_trade_sol) + " SOL");
  line("Average hold", duration(r.average_hold_seconds));
  line("Exits", exits_text(r));
  line("Unpriced candidates", std::to_string(r.unpriced.size()));
  for (const std::string& mint : r.unpriced) out += "    " + mint + "\n";
  line("Open at the end", std::to_string(r.open_at_end.size()));
  for (const OpenAtEnd& o : r.open_at_end)
    out += "    " + o.mint + "  value " + fixed(o.value_sol, 4) + " SOL  (" + signed_sol(o.profit_sol) + ")\n";
  if (with_trades && n.result) {
    out += "  Trades:\n";
    for (const SimulatedTrade& t : n.result->trades) {
      std::string reasons;
      // Joins the reasons in the order of the sales, such as PARTIAL+TP. A trade still open shows
      // "open" instead, even after partial sales.
      for (const SimulatedSale& s : t.sales) reasons += (reasons.empty() ? "" : "+") + s.reason;
      // One SOL is 1e9 lamports, so an entry price of 0.00000003 SOL reads as 30.000.
      out += "    " + t.mint + "  entry " + fixed(t.entry_price * 1e9, 3) + " lamports/token  " +
             (t.open ? std::string("open") : reasons) + "  " + signed_sol(t.profit()) + " SOL  held " +
             duration(t.closed_at - t.bought_at) + "\n";
    }
  }
  return out;
}

std::string table(const std::vector<NamedReport>& sets) {
  std::string out = "  #  profit SOL  trades  win %  PF     max DD   expect.   settings\n";
  int rank = 0;
  for (const NamedReport& n : sets) {
    const Report& r = n.report;
    char row[160];
    // The temporary string behind c_str lives until the whole call ends, so the pointer is valid
    // while snprintf reads it. The settings can be of any length and are therefore appended
    // afterwards, outside the fixed row. The rank is just the position in the list; nothing is
    // sorted here.
    std::snprintf(row, sizeof row, "%3d  %+10.4f  %6zu  %5.1f  %-5s  %7.4f  %+8.4f   ", ++rank, r.profit_sol, r.trades,
                  r.win_rate, r.profit_factor ? fixed(*r.profit_factor, 2).c_str() : "-", r.max_drawdown_sol,
                  r.expectancy_sol);
    out += row + changes_text(n.changes) + "\n";
  }
  return out;
}

// Quoting the whole field and doubling the quotes inside keeps commas and line breaks within one
// cell: a"b becomes "a""b".
std::string csv_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

std::string report_text(const std::vector<NamedReport>& sets, bool with_trades) {
  // Up to three sets are written as full blocks, four or more as a table. Asking for trades forces
  // blocks, since the table has no place for them.
  if (sets.size() > 3 && !with_trades) return table(sets);
  std::string out;
  for (const NamedReport& n : sets) out += block(n, with_trades);
  return out;
}

std::string report_csv(const std::vector<NamedReport>& sets) {
  std::string out =
      "name,settings,trades,wins,losses,win_rate,profit_sol,profit_per_trade_sol,profit_factor,expectancy_sol,"
      "max_drawdown_sol,best_trade_sol,worst_trade_sol,average_hold_seconds,exits,unpriced,open_at_end\n";
  for (const NamedReport& n : sets) {
    const Report& r = n.report;
    // The fields must stay in the order of the header above. A missing profit factor leaves its
    // cell empty but keeps the comma, so later columns do not shift; unpriced and open positions
    // are given as counts.
    out += csv_text(n.name) + "," + csv_text(changes_text(n.changes)) + "," + std::to_string(r.trades) + "," +
           std::to_string(r.wins) + "," + std::to_string(r.losses) + "," + fixed(r.win_rate, 2) + "," +
           fixed(r.profit_sol, 6) + "," + fixed(r.profit_per_trade_sol, 6) + "," +
           (r.profit_factor ? fixed(*r.profit_factor, 4) : "") + "," + fixed(r.expectancy_sol, 6) + "," +
           fixed(r.max_drawdown_sol, 6) + "," + fixed(r.best_trade_sol, 6) + "," + fixed(r.worst_trade_sol, 6) + "," +
           fixed(r.average_hold_seconds, 1) + "," + csv_text(exits_text(r)) + "," + std::to_string(r.unpriced.size()) +
           "," + std::to_string(r.open_at_end.size()) + "\n";
  }
  return out;
}

}  // namespace krv::replay
