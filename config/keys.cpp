#include "config/keys.h"

#include <stdexcept>

namespace krv::config {

const std::vector<Row>& rows() {
  constexpr Range open{};
  constexpr std::nullopt_t same = std::nullopt;
  // Tells the user where their own API key goes.
  const Json placeholder_rpc = "https://mainnet.helius-rpc.com/?api-key=YOUR_API_KEY_HERE";
  // key, editor label, kind, default, range, panel value
  static const std::vector<Row> table = {
      {"rpc", "RPC URL", Kind::Text, "", open, placeholder_rpc},
      {"private_key", "", Kind::Text, "", open, same},
      {"buy_amount_sol", "Buy amount (SOL)", Kind::Fraction, 0.25, open, same},
      {"min_liquidity_usd", "Min liquidity (USD)", Kind::Fraction, 8000, open, same},
      {"min_volume_5m", "Min volume 5m (USD)", Kind::Fraction, 15000, open, same},
      {"take_profit_percent", "Take profit (%)", Kind::Fraction, 250, open, same},
      {"stop_loss_percent", "Stop loss (%)", Kind::Fraction, 60, open, same},
      {"max_trades_per_hour", "Max trades per hour", Kind::Whole, 12, open, same},
      {"min_confidence_score", "Min confidence score", Kind::Fraction, 70.0, open, same},
      {"max_open_positions", "Max open positions", Kind::Whole, 8, open, same},
      {"session_start_hour_utc", "Session start hour (UTC)", Kind::Whole, 0, open, same},
      {"session_end_hour_utc", "Session end hour (UTC)", Kind::Whole, 23, open, same},
      {"telegram_token", "Telegram bot token", Kind::Text, "", open, same},
      {"telegram_chat_id", "Telegram chat ID", Kind::Text, "", open, same},
      {"dry_run", "DRY RUN mode (no real trades)", Kind::Truth, true, open, same},
  };
  return table;
}

const Row& row(std::string_view key) {
  for (const Row& r : rows())
    if (r.key == key) return r;
  throw std::out_of_range("config: no key \"" + std::string(key) + "\" in the table");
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
