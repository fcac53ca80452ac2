#pragma once
// Settings: config.json, its conversions, the tuning profile and the effective limits.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace krv {

class Logger;

inline constexpr const char* CONFIG_PATH = "config.json";
inline constexpr const char* SAMPLE_CONFIG_PATH = "config.sample.json";

// A file that cannot be used or a value that its conversion refuses.
struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Neither config.json nor config.sample.json exists (exit status 1).
struct NoSettingsFile : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct EngineProfile {
  std::string key;
  std::string label;
  std::string description;
  double dex_initial_delay;
  std::vector<double> dex_retry_schedule;
  double dex_max_wait;
  double risk_multiplier;
  double min_conf_add;
  double max_trades_mult;
  double max_positions_mult;
  bool trailing_stop_enabled;
  double early_entry_boost;
  double priority_fee_mult;
  bool telegram_full_alerts;
};

extern const EngineProfile ELITE;

// Base addresses of the outside services; config.json's "endpoints" replaces any of them.
struct Endpoints {
  std::string pump_ws = "wss://pumpportal.fun/api/data";
  std::string pump_api = "https://pumpportal.fun";
  std::string dexscreener_tokens = "https://api.dexscreener.com/latest/dex/tokens/";
  std::string jupiter_price = "https://api.jup.ag/price/v3?ids=";
  std::string jupiter_swap = "https://api.jup.ag/swap/v1";
  std::string telegram_api = "https://api.telegram.org";
  std::string solana_rpc = "https://api.mainnet-beta.solana.com";
};

struct Settings {
  std::string RPC;
  double BUY_AMOUNT = 0.25;
  double FEE_ALLOWANCE = 0.01;  // SOL a live trade may lose to fees beyond what it asked for
  double BUY_SLIPPAGE = 15;      // percent a live buy may cost beyond its amount, as its transaction says
  double MIN_LIQUIDITY = 8000;
  double MIN_VOLUME_5M = 15000;
  double TP = 250;
  double SL = 60;
  // The exits beyond take profit and stop loss; each off at 0 (or false).
  double TRAILING_STOP = 0;        // percent below the highest value since the buy
  double TRAILING_ACTIVATION = 0;  // percent up on the cost before the trailing stop watches
  double MAX_HOLD_MINUTES = 0;
  double PARTIAL_TP = 0;           // percent up on the entry at which a part is sold, once
  double PARTIAL_TP_FRACTION = 0.5;
  bool EXIT_ON_CREATOR_SELL = false;
  std::string SELL_ROUTE = "jupiter";  // "jupiter", or "auto": a token on its curve sold by the trade service
  double PRIORITY_FEE = 0.001;         // SOL, the trade service's buys and sales
  double MAX_PRIORITY_FEE = 0.01;      // SOL, the most a replaced sale offers
  double SALE_RESEND_SECONDS = 2;      // a sale not landed this long is replaced
  double EXIT_SLIPPAGE = 50;           // percent below its value a protective sale may fill
  std::string JITO_URL;                // a block engine's address; empty: off
  double JITO_TIP = 0;                 // SOL tipped to the block engine with each trade
  std::string PUMP_API_KEY;            // the trade stream's key: trades of held tokens
  std::string RPC_WS;                  // the node's websocket; empty: from the RPC address
  bool RECORD = true;                  // what the market showed, one file a UTC day, for replays
  std::int64_t RECORD_DAYS = 14;
  double RECORD_FOLLOW_MINUTES = 30;   // each assessed token's curve recorded this long; 0: off
  std::int64_t RECORD_FOLLOW_MAX = 500;  // curves followed at once; past it the oldest follow goes
  std::string TG_TOKEN;
  std::string TG_CHAT;
  // Who may give commands when TG_CHAT is a group (ids as Telegram writes them); nobody when empty.
  std::vector<std::string> TG_COMMAND_USER_IDS;
  // The wallet key's text: private_key, or after load_private_key_file the key file's.
  std::string PRIVATE_KEY_STR;
  std::string PRIVATE_KEY_FILE;  // private_key_file as written; empty when not set
  bool DRY_RUN = true;
  std::int64_t BASE_MAX_TRADES_PER_HOUR = 12;
  double BASE_MIN_CONFIDENCE_SCORE = 70.0;
  std::int64_t BASE_MAX_OPEN_POSITIONS = 8;
  std::int64_t SESSION_START_HOUR_UTC = 0;
  std::int64_t SESSION_END_HOUR_UTC = 23;

  // Effective limits, set by apply_engine_to_globals.
  double MIN_CONFIDENCE_TO_BUY = 70.0;
  std::int64_t MAX_TRADES_PER_HOUR = 12;
  std::int64_t MAX_OPEN_POSITIONS = 8;

  Endpoints endpoints;
  std::string jupiter_api_key;  // optional, sent as x-api-key
  double jupiter_requests_per_second = 0.5;  // every Jupiter endpoint together; keyless by default
};

// Reads config.json, or creates it from config.sample.json when missing.
// Throws NoSettingsFile or SettingsError.
nlohmann::ordered_json load_config(Logger& log);

// Converts the settings object; throws SettingsError naming the key and the cause.
Settings convert_settings(const nlohmann::ordered_json& config);

// Reads private_key_file, when set, into PRIVATE_KEY_STR, so that every use of the key
// finds it there. Throws SettingsError naming the file and why; never the key.
void load_private_key_file(Settings& settings);

// A file holding the wallet key that group or others may open, in words naming the
// file, its mode and the chmod that closes it; nothing when the mode keeps it private.
std::optional<std::string> key_exposure(const std::string& file, unsigned mode);

// key_exposure for config.json (when it holds a private_key) and for private_key_file,
// as their modes are now. Files that cannot be read are left to the key's loading.
std::vector<std::string> exposed_key_files(const Settings& settings);

// One warning text for each key of `config` (and of its "endpoints") that no setting
// reads, naming the nearest known key: a typo must not pass for a default.
std::vector<std::string> unknown_key_warnings(const nlohmann::ordered_json& config);

// The effective limits `profile` makes of the settings' own.
void tune_limits(Settings& settings, const EngineProfile& profile);

// Makes `profile` the active one and derives the effective limits; writes one record.
void apply_engine_to_globals(Settings& settings, const EngineProfile*& active,
                             const EngineProfile& profile, Logger& log);

// The conversion rules, exposed for tests. Each throws SettingsError.
std::string to_text(const nlohmann::ordered_json& v, const std::string& key);
double to_fraction(const nlohmann::ordered_json& v, const std::string& key);
std::int64_t to_whole(const nlohmann::ordered_json& v, const std::string& key);
bool to_truth(const nlohmann::ordered_json& v);

// Writes `value` to `path` in the config layout, readable and writable by its owner only.
void write_config_file(const std::string& path, const nlohmann::ordered_json& value);

}  // namespace krv
