#include "config/keys.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "config/blanks.h"
#include "config/write.h"

namespace krv::config {

const std::vector<Row>& rows() {
  constexpr Range open{};
  constexpr Range not_negative{0.0, std::nullopt};
  constexpr Range above_zero{0.0, std::nullopt, true};
  // More SOL than exists (some 0.6 billion) can only be a slip of the keyboard; the bound
  // also keeps every amount's lamports (x 1e9) within 64 bits.
  constexpr Range buy_amount{0.0, 1e9, true};
  constexpr Range below_hundred{0.0, 100.0, false, true};
  constexpr Range percent{0.0, 100.0};
  constexpr Range hour{0.0, 23.0};
  constexpr Range fraction{0.0, 1.0, true};
  // 0 would become 1 after tuning: a limit that cannot stop buying is refused, not bent.
  constexpr Range at_least_one{1.0, std::nullopt};
  constexpr std::nullopt_t same = std::nullopt;
  // Tells the user where their own API key goes.
  const Json placeholder_rpc = "https://mainnet.helius-rpc.com/?api-key=YOUR_API_KEY_HERE";
  // key, editor label, kind, default, range, panel value
  static const std::vector<Row> table = {
      {"rpc", "RPC URL", Kind::Text, "", open, placeholder_rpc, {}, true},
      // The node's websocket for account notifications; empty: the RPC URL's, ws(s) for http(s).
      {"rpc_ws", "RPC websocket URL (empty: from the RPC URL)", Kind::Text, "", open, same, {}, true},
      {"private_key", "", Kind::Text, "", open, same},
      // solana-keygen's file, instead of the key itself in this file.
      {"private_key_file", "Private key file", Kind::Text, "", open, same},
      {"buy_amount_sol", "Buy amount (SOL)", Kind::Fraction, 0.25, buy_amount, same},
      // Live mode only: what a buy may cost beyond its amount, and a sale may fall short, in fees.
      {"fee_allowance_sol", "", Kind::Fraction, 0.01, not_negative, same},
      // How much more than its amount a live buy may cost on chain: the limit written into it.
      {"buy_slippage_percent", "Buy slippage (%)", Kind::Fraction, 15, percent, same},
      {"min_liquidity_usd", "Min liquidity (USD)", Kind::Fraction, 8000, not_negative, same},
      {"min_volume_5m", "Min volume 5m (USD)", Kind::Fraction, 15000, not_negative, same},
      {"take_profit_percent", "Take profit (%)", Kind::Fraction, 250, above_zero, same},
      // A stop loss of 100 % or more never fires.
      {"stop_loss_percent", "Stop loss (%)", Kind::Fraction, 60, below_hundred, same},
      // The exits traders ask for beyond take profit and stop loss; each off at 0 (or false).
      {"trailing_stop_percent", "Trailing stop (% below the peak, 0 = off)", Kind::Fraction, 0, below_hundred, same},
      {"trailing_activation_percent", "Trailing stop starts when up (%)", Kind::Fraction, 0, not_negative, same},
      {"max_hold_minutes", "Max hold (minutes, 0 = off)", Kind::Fraction, 0, not_negative, same},
      {"partial_take_profit_percent", "Partial take profit when up (%, 0 = off)", Kind::Fraction, 0, not_negative,
       same},
      {"partial_take_profit_fraction", "Partial take profit sells (fraction, 0 to 1)", Kind::Fraction, 0.5, fraction,
       same},
      {"exit_on_creator_sell", "Sell when the creator sells (needs the trade stream key)", Kind::Truth, false, open,
       same},
      // Where a token still on its curve is sold: Jupiter, or the trade service (auto).
      {"sell_route", "Sell route (jupiter, or auto: on the curve by the trade service)", Kind::Text, "jupiter", open,
       same, {"jupiter", "auto"}},
      // The trade service's priority fee for its buys and sales; within the fee allowance.
      {"priority_fee_sol", "Priority fee (SOL)", Kind::Fraction, 0.001, not_negative, same},
      // A sale that has not landed is replaced, its priority fee doubled each time up to this.
      {"max_priority_fee_sol", "Highest priority fee of a replaced sale (SOL)", Kind::Fraction, 0.01, not_negative,
       same},
      // How long a sale attempt may go without landing before a fresh one replaces it.
      {"sale_resend_seconds", "Replace a sale not landed after (seconds)", Kind::Fraction, 2, above_zero, same},
      // Stop loss, trailing stop, time limit, the creator's sale and /sell: the least such a
      // sale may bring, below what selling was worth when it was decided.
      {"exit_slippage_percent", "How far below its value a protective sale may fill", Kind::Fraction, 50,
       below_hundred, same},
      // A block engine's address: trade transactions go there too, with a tip. Empty: off.
      {"jito_url", "Block engine URL (empty = off)", Kind::Text, "", open, same, {}, true},
      {"jito_tip_sol", "Block engine tip (SOL)", Kind::Fraction, 0, not_negative, same},
      {"max_trades_per_hour", "Max trades per hour", Kind::Whole, 12, at_least_one, same},
      {"min_confidence_score", "Min confidence score", Kind::Fraction, 70.0, percent, same},
      {"max_open_positions", "Max open positions", Kind::Whole, 8, at_least_one, same},
      {"session_start_hour_utc", "Session start hour (UTC)", Kind::Whole, 0, hour, same},
      {"session_end_hour_utc", "Session end hour (UTC)", Kind::Whole, 23, hour, same},
      {"telegram_token", "Telegram bot token", Kind::Text, "", open, same, {}, true},
      {"telegram_chat_id", "Telegram chat ID", Kind::Text, "", open, same},
      // In a group chat, who may give commands; nobody when empty.
      {"telegram_command_user_ids", "Telegram command user IDs", Kind::UserIds, Json::array(), open, same},
      {"dry_run", "DRY RUN mode (no real trades)", Kind::Truth, true, open, same},
      // What the market showed each session, for replays with other settings.
      {"record", "Record sessions (for backtests)", Kind::Truth, true, open, same},
      {"record_days", "Recordings kept (days)", Kind::Whole, 14, at_least_one, same},
      // Assessed tokens' curves, bought or not, stay in the recording this long (0 = off),
      // so that a replay has the price paths of tokens the session passed over.
      {"record_follow_minutes", "Follow assessed tokens' curves (minutes, 0 = off)", Kind::Fraction, 30, not_negative,
       same},
      // Providers limit account subscriptions on one connection to some hundreds to a few
      // thousand; 500 stays under the lower limits with room for the held tokens' curves.
      {"record_follow_max", "Curves followed at once (newest kept)", Kind::Whole, 500, at_least_one, same},
      // The trade stream's key (with a funded wallet): trades of held tokens as they happen.
      {"pump_api_key", "Trade stream API key", Kind::Text, "", open, same, {}, true},
      // Jupiter's keyless limit, for every endpoint together; a key allows more.
      {"jupiter_requests_per_second", "", Kind::Fraction, 0.5, above_zero, same},
  };
  return table;
}

const Row& row(std::string_view key) {
  for (const Row& r : rows())
    if (r.key == key) return r;
  throw std::out_of_range("config: no key \"" + std::string(key) + "\" in the table");
}

namespace {

// The number as a record shows it: whole numbers without a fraction.
std::string bound_text(double bound) {
  std::string text = std::to_string(bound);
  text.erase(text.find_last_not_of('0') + 1);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

std::optional<std::string> choice_problem(const Row& row, const std::string& text) {
  if (row.choices.empty()) return std::nullopt;
  for (const std::string& choice : row.choices)
    if (text == choice) return std::nullopt;
  std::string list;
  for (const std::string& choice : row.choices) list += (list.empty() ? "\"" : " or \"") + choice + "\"";
  return "must be " + list;
}

std::optional<std::string> range_problem(const Row& row, double value) {
  if (!std::isfinite(value)) return "must be a finite number";
  const Range& r = row.range;
  if (r.min && (r.min_exclusive ? !(value > *r.min) : !(value >= *r.min)))
    return (r.min_exclusive ? "must be above " : "must be at least ") + bound_text(*r.min);
  if (r.max && (r.max_exclusive ? !(value < *r.max) : !(value <= *r.max)))
    return (r.max_exclusive ? "must be below " : "must be at most ") + bound_text(*r.max);
  return std::nullopt;
}

std::optional<std::string> fee_allowance_problem(double fee_allowance, double buy_amount) {
  if (fee_allowance <= buy_amount) return std::nullopt;
  return "is above buy_amount_sol (" + format_double(buy_amount) +
         "), so a buy could cost more in fees than it buys: lower fee_allowance_sol or raise buy_amount_sol";
}

namespace {

std::string not_an_id(const std::string& shown) {
  return shown + " is not a Telegram user id (a whole number above 0)";
}

// One id from text: digits only, above 0, within 64 bits; leading zeros dropped.
std::optional<std::string> id_from_text(std::string_view text) {
  std::uint64_t id = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, id);
  if (text.empty() || error != std::errc() || stop != end || id == 0 || id > INT64_MAX) return std::nullopt;
  return std::to_string(id);
}

std::optional<std::string> id_from_json(const Json& item) {
  if (item.is_number_unsigned() || item.is_number_integer()) {
    const bool positive = item.is_number_unsigned() ? item.get<std::uint64_t>() > 0 : item.get<std::int64_t>() > 0;
    if (positive && (!item.is_number_unsigned() || item.get<std::uint64_t>() <= INT64_MAX))
      return std::to_string(item.get<std::int64_t>());
    return std::nullopt;
  }
  // Whole within double's exact range: 123.0 as written by some tools.
  if (item.is_number_float()) {
    const double d = item.get<double>();
    if (d >= 1 && d <= 9007199254740992.0 && std::trunc(d) == d) return std::to_string(static_cast<std::int64_t>(d));
    return std::nullopt;
  }
  if (item.is_string()) return id_from_text(trim_blanks(item.get_ref<const std::string&>()));
  return std::nullopt;
}

}  // namespace

UserIdsRead read_user_ids(const Json& value) {
  UserIdsRead out;
  auto add = [&](std::optional<std::string> id, const std::string& shown) {
    if (out.problem) return;
    if (id)
      out.ids.push_back(std::move(*id));
    else
      out.problem = not_an_id(shown);
  };
  if (value.is_array()) {
    for (const Json& item : value) add(id_from_json(item), item.dump());
  } else if (value.is_string()) {
    // "123, 456": blanks and empty parts (a trailing comma) carry nothing.
    std::string_view rest = value.get_ref<const std::string&>();
    while (!rest.empty()) {
      const std::size_t comma = std::min(rest.find(','), rest.size());
      const std::string_view part = trim_blanks(rest.substr(0, comma));
      if (!part.empty()) add(id_from_text(part), Json(std::string(part)).dump());
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
  } else if (!value.is_null()) {
    out.problem = "must be a list of Telegram user ids, or a text of them separated by commas";
  }
  if (out.problem) out.ids.clear();
  return out;
}

Json sample_settings() {
  Json out = Json::object();
  for (const Row& r : rows()) out[r.key] = r.default_value;
  return out;
}

Json panel_defaults() {
  Json out = Json::object();
  for (const Row& r : rows())
    if (r.shown_by_panel()) out[r.key] = r.panel_value.value_or(r.default_value);
  return out;
}

}  // namespace krv::config
