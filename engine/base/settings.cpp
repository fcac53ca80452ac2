#include "engine/base/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>

#include "config/key_file.h"
#include "config/keys.h"
#include "config/read.h"
#include "config/truth.h"
#include "config/write.h"
#include "engine/base/log.h"
#include "engine/text/format.h"

namespace krv {

using json = nlohmann::ordered_json;

const EngineProfile ELITE{
    .key = "ELITE",
    .label = "ELITE",
    .description = "Aggressive Momentum Engine: Fastest entries, early pump detection, maximum profit potential.",
    .dex_initial_delay = 1.0,
    .dex_retry_schedule = {1.5, 2.0, 3.0, 3.0, 3.0},
    .dex_max_wait = 20.0,
    .risk_multiplier = 1.05,
    .min_conf_add = -3.0,
    .max_trades_mult = 1.5,
    .max_positions_mult = 1.3,
    .trailing_stop_enabled = true,
    .early_entry_boost = 0.5,
    .priority_fee_mult = 2.0,
    .telegram_full_alerts = true,
};

namespace {

std::string read_file(const std::string& path) {
  if (std::filesystem::is_directory(path)) throw SettingsError(path + ": is a directory, not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SettingsError(path + ": cannot be read: " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw SettingsError(path + ": cannot be read");
  return buf.str();
}

// Any JSON value: the caller refuses one that is not an object, the sample only
// after copying it.
json parse_settings_file(const std::string& path) {
  config::ReadResult read = config::read_bytes(read_file(path));
  switch (read.problem) {
    case config::Problem::Empty:
      throw SettingsError(path + ": the file is empty");
    case config::Problem::ByteOrderMark:
      throw SettingsError(path + ": the file starts with a byte-order mark; save it as UTF-8 without BOM");
    case config::Problem::NotUtf8:
    case config::Problem::NotJson:
      throw SettingsError(path + ": not valid JSON: " + read.parse_error);
    case config::Problem::DuplicateKey:
      // Which of the two the user meant cannot be known: 0.1 then 50 must not buy with 50.
      throw SettingsError(path + ": key \"" + read.duplicate_key + "\" appears more than once");
    case config::Problem::None:
    case config::Problem::NotObject:
      break;
  }
  return std::move(read.value);
}

std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a truth value";
    case json::value_t::string: return "text";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "a number";
  }
}

SettingsError refused(const std::string& key, const std::string& why) {
  return SettingsError(std::string(CONFIG_PATH) + ": key \"" + key + "\": " + why);
}

}  // namespace

std::string to_text(const json& v, const std::string& key) {
  if (!v.is_string()) throw refused(key, "must be text, not " + type_name(v));
  return std::string(text::trim(v.get_ref<const std::string&>()));
}

double to_fraction(const json& v, const std::string& key) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    static const std::regex decimal(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
    std::string t = std::string(text::trim(v.get_ref<const std::string&>()));
    if (std::regex_match(t, decimal)) return std::strtod(t.c_str(), nullptr);
    throw refused(key, "the text \"" + t + "\" is not a number");
  }
  throw refused(key, "must be a number, not " + type_name(v));
}

std::int64_t to_whole(const json& v, const std::string& key) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      throw refused(key, "the number is too large");
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!(d >= -9.2e18 && d <= 9.2e18)) throw refused(key, "the number is too large");
    return static_cast<std::int64_t>(d);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    static const std::regex whole(R"([+-]?\d+)");
    std::string t = std::string(text::trim(v.get_ref<const std::string&>()));
    if (!std::regex_match(t, whole)) throw refused(key, "the text \"" + t + "\" is not a whole number");
    errno = 0;
    long long n = std::strtoll(t.c_str(), nullptr, 10);
    if (errno == ERANGE) throw refused(key, "the number is too large");
    return n;
  }
  throw refused(key, "must be a whole number, not " + type_name(v));
}

bool to_truth(const json& v) { return config::is_truthy(v); }

namespace {

std::runtime_error write_failure(int err, const std::string& path) {
  return std::runtime_error(std::string("[Errno ") + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
}

}  // namespace

// Written beside the target and renamed over it, so that a failed write (a full
// disk) never leaves a cut-off file that the next start would refuse.
void write_config_file(const std::string& path, const json& value) {
  try {
    config::write_file_owner_only(path, config::file_text(value));
  } catch (const config::FileWriteError& e) {
    throw write_failure(e.code().value(), path);
  }
}

json load_config(Logger& log) {
  namespace fs = std::filesystem;
  json config;
  if (fs::exists(CONFIG_PATH)) {
    config = parse_settings_file(CONFIG_PATH);
  } else if (fs::exists(SAMPLE_CONFIG_PATH)) {
    log.warning("config.json not found. Creating from config.sample.json for you...");
    config = parse_settings_file(SAMPLE_CONFIG_PATH);
    try {
      write_config_file(CONFIG_PATH, config);
      log.info("config.json created from config.sample.json.");
    } catch (const std::exception& e) {
      log.error(std::string("Failed to write config.json: ") + e.what());
    }
    if (!config.is_object())
      throw SettingsError(std::string(SAMPLE_CONFIG_PATH) + ": the top level is not a JSON object");
    return config;
  } else {
    log.error("config.json not found and config.sample.json missing.\nPlease create config.json before running the bot.");
    throw NoSettingsFile("no settings file");
  }
  if (!config.is_object()) throw SettingsError(std::string(CONFIG_PATH) + ": the top level is not a JSON object");
  return config;
}

namespace {

// The file's value of a key in the table, or the table's default.
const json& setting(const json& settings, const char* key) {
  auto it = settings.find(key);
  return it != settings.end() ? *it : config::row(key).default_value;
}

constexpr const char* ENDPOINT_NAMES[] = {"pump_ws",      "pump_api",     "dexscreener_tokens", "jupiter_price",
                                           "jupiter_swap", "telegram_api", "solana_rpc"};

// Keys read outside the table.
constexpr const char* OTHER_KEYS[] = {"endpoints", "jupiter_api_key"};

// Whether `address` starts with "<scheme>://" for one of `schemes`, in any case.
bool has_scheme(const std::string& address, std::initializer_list<const char*> schemes) {
  for (const char* scheme : schemes) {
    const std::string prefix = std::string(scheme) + "://";
    if (address.size() >= prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), address.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
      return true;
  }
  return false;
}

void read_endpoints(const json& config, Endpoints& endpoints) {
  auto it = config.find("endpoints");
  if (it == config.end()) return;
  if (!it->is_object()) throw refused("endpoints", "must be an object, not " + type_name(*it));
  std::string* targets[] = {&endpoints.pump_ws,       &endpoints.pump_api,     &endpoints.dexscreener_tokens,
                            &endpoints.jupiter_price, &endpoints.jupiter_swap, &endpoints.telegram_api,
                            &endpoints.solana_rpc};
  for (std::size_t i = 0; i < std::size(ENDPOINT_NAMES); ++i) {
    const std::string name = ENDPOINT_NAMES[i];
    auto m = it->find(name);
    if (m == it->end()) continue;
    std::string key = "endpoints." + name;
    if (!m->is_string()) throw refused(key, "must be text, not " + type_name(*m));
    std::string address(text::trim(m->get_ref<const std::string&>()));
    // Anything else would be sent where the user did not mean, or fail at the first request.
    if (name == "pump_ws") {
      if (!has_scheme(address, {"ws", "wss"})) throw refused(key, "must start with ws:// or wss://");
    } else if (!has_scheme(address, {"http", "https"})) {
      throw refused(key, "must start with http:// or https://");
    }
    *targets[i] = std::move(address);
  }
}

// Edits (insert, delete, replace) that turn `a` into `b`.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string nearest(const std::string& key, const std::vector<std::string>& known) {
  std::string best;
  std::size_t best_distance = SIZE_MAX;
  for (const std::string& k : known)
    if (std::size_t d = edit_distance(key, k); d < best_distance) best = k, best_distance = d;
  return best;
}

void warn_unknown(const json& object, const std::vector<std::string>& known, const std::string& parent,
                  std::vector<std::string>& out) {
  for (const auto& item : object.items()) {
    if (std::find(known.begin(), known.end(), item.key()) != known.end()) continue;
    out.push_back(std::string(CONFIG_PATH) + ": unknown key \"" + parent + item.key() +
                  "\" is ignored; the nearest known key is \"" + parent + nearest(item.key(), known) + "\"");
  }
}

}  // namespace

std::vector<std::string> unknown_key_warnings(const json& config) {
  std::vector<std::string> out;
  if (!config.is_object()) return out;
  std::vector<std::string> known;
  for (const config::Row& r : config::rows()) known.push_back(r.key);
  known.insert(known.end(), std::begin(OTHER_KEYS), std::end(OTHER_KEYS));
  warn_unknown(config, known, "", out);
  if (auto it = config.find("endpoints"); it != config.end() && it->is_object())
    warn_unknown(*it, std::vector<std::string>(std::begin(ENDPOINT_NAMES), std::end(ENDPOINT_NAMES)), "endpoints.",
                 out);
  return out;
}

Settings convert_settings(const json& config) {
  Settings s;
  auto text = [&](const char* key) { return to_text(setting(config, key), key); };
  // A number outside its key's range can only be a mistake: the start stops, naming the key.
  auto in_range = [](const char* key, double value) {
    if (auto problem = config::range_problem(config::row(key), value)) throw refused(key, *problem);
  };
  auto fraction = [&](const char* key) {
    double value = to_fraction(setting(config, key), key);
    in_range(key, value);
    return value;
  };
  auto whole = [&](const char* key) {
    std::int64_t value = to_whole(setting(config, key), key);
    in_range(key, static_cast<double>(value));
    return value;
  };

  s.RPC = text("rpc");
  s.BUY_AMOUNT = fraction("buy_amount_sol");
  s.FEE_ALLOWANCE = fraction("fee_allowance_sol");
  // The default too: a buy smaller than it would be allowed more in fees than it buys.
  if (auto problem = config::fee_allowance_problem(s.FEE_ALLOWANCE, s.BUY_AMOUNT))
    throw refused("fee_allowance_sol", config::format_double(s.FEE_ALLOWANCE) +
                                           (config.contains("fee_allowance_sol") ? " " : " (its default) ") + *problem);
  s.BUY_SLIPPAGE = fraction("buy_slippage_percent");
  s.MIN_LIQUIDITY = fraction("min_liquidity_usd");
  s.MIN_VOLUME_5M = fraction("min_volume_5m");
  s.TP = fraction("take_profit_percent");
  s.SL = fraction("stop_loss_percent");
  s.TRAILING_STOP = fraction("trailing_stop_percent");
  s.TRAILING_ACTIVATION = fraction("trailing_activation_percent");
  s.MAX_HOLD_MINUTES = fraction("max_hold_minutes");
  s.PARTIAL_TP = fraction("partial_take_profit_percent");
  s.PARTIAL_TP_FRACTION = fraction("partial_take_profit_fraction");
  s.EXIT_ON_CREATOR_SELL = to_truth(setting(config, "exit_on_creator_sell"));
  s.SELL_ROUTE = text("sell_route");
  if (auto problem = config::choice_problem(config::row("sell_route"), s.SELL_ROUTE)) throw refused("sell_route", *problem);
  s.PRIORITY_FEE = fraction("priority_fee_sol");
  s.MAX_PRIORITY_FEE = fraction("max_priority_fee_sol");
  s.SALE_RESEND_SECONDS = fraction("sale_resend_seconds");
  s.EXIT_SLIPPAGE = fraction("exit_slippage_percent");
  s.JITO_URL = text("jito_url");
  s.JITO_TIP = fraction("jito_tip_sol");
  s.PUMP_API_KEY = text("pump_api_key");
  s.RPC_WS = text("rpc_ws");
  s.RECORD = to_truth(setting(config, "record"));
  s.RECORD_DAYS = whole("record_days");
  s.RECORD_FOLLOW_MINUTES = fraction("record_follow_minutes");
  s.RECORD_FOLLOW_MAX = whole("record_follow_max");
  s.TG_TOKEN = text("telegram_token");
  s.TG_CHAT = text("telegram_chat_id");
  config::UserIdsRead ids = config::read_user_ids(setting(config, "telegram_command_user_ids"));
  if (ids.problem) throw refused("telegram_command_user_ids", *ids.problem);
  s.TG_COMMAND_USER_IDS = std::move(ids.ids);
  s.PRIVATE_KEY_STR = text("private_key");
  s.PRIVATE_KEY_FILE = text("private_key_file");
  // Which of the two keys would sign cannot be guessed.
  if (!s.PRIVATE_KEY_STR.empty() && !s.PRIVATE_KEY_FILE.empty())
    throw SettingsError(std::string(CONFIG_PATH) +
                        ": keys \"private_key\" and \"private_key_file\" are both set; keep one of them");
  s.DRY_RUN = to_truth(setting(config, "dry_run"));
  // Live, every trade-service transaction pays it: above the allowance none could be signed.
  if (!s.DRY_RUN && s.PRIORITY_FEE > s.FEE_ALLOWANCE)
    throw refused("priority_fee_sol", config::format_double(s.PRIORITY_FEE) +
                                          " is above fee_allowance_sol: every buy would be refused; lower it or raise "
                                          "fee_allowance_sol");
  // With a block engine, each of them pays its tip as well, within the same allowance.
  if (!s.DRY_RUN && !s.JITO_URL.empty() && s.PRIORITY_FEE + s.JITO_TIP > s.FEE_ALLOWANCE)
    throw refused("jito_tip_sol", config::format_double(s.JITO_TIP) + " with priority_fee_sol " +
                                      config::format_double(s.PRIORITY_FEE) +
                                      " is above fee_allowance_sol: every buy would be refused; lower them or raise "
                                      "fee_allowance_sol");
  s.BASE_MAX_TRADES_PER_HOUR = whole("max_trades_per_hour");
  s.BASE_MIN_CONFIDENCE_SCORE = fraction("min_confidence_score");
  s.BASE_MAX_OPEN_POSITIONS = whole("max_open_positions");
  s.SESSION_START_HOUR_UTC = whole("session_start_hour_utc");
  s.SESSION_END_HOUR_UTC = whole("session_end_hour_utc");

  s.MIN_CONFIDENCE_TO_BUY = s.BASE_MIN_CONFIDENCE_SCORE;
  s.MAX_TRADES_PER_HOUR = s.BASE_MAX_TRADES_PER_HOUR;
  s.MAX_OPEN_POSITIONS = s.BASE_MAX_OPEN_POSITIONS;

  s.jupiter_requests_per_second = fraction("jupiter_requests_per_second");

  read_endpoints(config, s.endpoints);
  if (auto key = config.find("jupiter_api_key"); key != config.end() && key->is_string())
    s.jupiter_api_key = std::string(text::trim(key->get_ref<const std::string&>()));
  return s;
}

void load_private_key_file(Settings& s) {
  if (s.PRIVATE_KEY_FILE.empty()) return;
  config::KeyFile file = config::read_key_file(s.PRIVATE_KEY_FILE);
  if (!file.problem.empty())
    throw refused("private_key_file", "\"" + s.PRIVATE_KEY_FILE + "\" " + file.problem);
  s.PRIVATE_KEY_STR = std::move(file.text);
}

namespace {

// The file's name as a shell takes it: quoted when it holds anything but plain characters.
std::string shell_word(const std::string& file) {
  const bool plain = !file.empty() && std::all_of(file.begin(), file.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_-./+,:@=").find(c) != std::string_view::npos;
  });
  if (plain) return file;
  std::string out = "'";
  for (char c : file) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::optional<std::string> key_exposure(const std::string& file, unsigned mode) {
  if ((mode & (S_IRWXG | S_IRWXO)) == 0) return std::nullopt;
  return file + " holds the wallet key, and its mode " + text::printf("%04o", mode & 07777) +
         " opens it to group or others; run: chmod 600 " + shell_word(file);
}

std::vector<std::string> exposed_key_files(const Settings& s) {
  std::vector<std::string> out;
  auto check = [&](const std::string& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return;
    if (auto problem = key_exposure(file, info.st_mode & 07777)) out.push_back(std::move(*problem));
  };
  // Before load_private_key_file, PRIVATE_KEY_STR is config.json's own private_key.
  if (!s.PRIVATE_KEY_STR.empty() && s.PRIVATE_KEY_FILE.empty()) check(CONFIG_PATH);
  if (!s.PRIVATE_KEY_FILE.empty()) check(s.PRIVATE_KEY_FILE);
  return out;
}

namespace {
std::int64_t scaled_limit(std::int64_t base, double mult) {
  double product = std::trunc(static_cast<double>(base) * mult);
  if (!(product >= 1.0)) return 1;
  if (product > 9.2e18) return INT64_MAX;
  return static_cast<std::int64_t>(product);
}
}  // namespace

void tune_limits(Settings& s, const EngineProfile& profile) {
  s.MIN_CONFIDENCE_TO_BUY = std::clamp(s.BASE_MIN_CONFIDENCE_SCORE + profile.min_conf_add, 0.0, 100.0);
  s.MAX_TRADES_PER_HOUR = scaled_limit(s.BASE_MAX_TRADES_PER_HOUR, profile.max_trades_mult);
  s.MAX_OPEN_POSITIONS = scaled_limit(s.BASE_MAX_OPEN_POSITIONS, profile.max_positions_mult);
}

void apply_engine_to_globals(Settings& s, const EngineProfile*& active, const EngineProfile& profile, Logger& log) {
  active = &profile;
  tune_limits(s, profile);
  log.info(text::printf("[ENGINE] Tuned parameters: MIN_CONF=%.1f | MAX_TRADES/h=%lld | MAX_POS=%lld",
                        s.MIN_CONFIDENCE_TO_BUY, static_cast<long long>(s.MAX_TRADES_PER_HOUR),
                        static_cast<long long>(s.MAX_OPEN_POSITIONS)));
}

}  // namespace krv
