#include "engine/base/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/keys.h"
#include "engine/base/log.h"

namespace krv {
namespace {

using json = nlohmann::ordered_json;

struct QuietLog : Logger {
  QuietLog() { time_of_day = [] { return std::string("00:00:00"); }; }
};

TEST(Conversions, Fraction) {
  struct Case {
    const char* json;
    double value;
  } accepted[] = {{"7", 7.0}, {"0.5", 0.5}, {"true", 1.0}, {"false", 0.0}, {"\"0.5\"", 0.5},
                  {"\" -1.5e2 \"", -150.0}, {"\".5\"", 0.5}, {"\"5.\"", 5.0}, {"\"+3\"", 3.0}};
  for (const auto& c : accepted) EXPECT_DOUBLE_EQ(to_fraction(json::parse(c.json), "k"), c.value) << c.json;
  for (const char* bad : {"null", "\"abc\"", "\"\"", "\"1,5\"", "[]", "{}", "\"inf\"", "\"0x10\""})
    EXPECT_THROW(to_fraction(json::parse(bad), "k"), SettingsError) << bad;
}

TEST(Conversions, WholeNumber) {
  struct Case {
    const char* json;
    std::int64_t value;
  } accepted[] = {{"12", 12}, {"7.9", 7}, {"-0.5", 0}, {"-7.9", -7}, {"true", 1}, {"false", 0},
                  {"\"12\"", 12}, {"\" -3 \"", -3}, {"1e3", 1000}};
  for (const auto& c : accepted) EXPECT_EQ(to_whole(json::parse(c.json), "k"), c.value) << c.json;
  for (const char* bad : {"null", "\"12.5\"", "\"12.0\"", "\"\"", "\"twelve\"", "[]", "{}", "1e300",
                          "18446744073709551615", "\"99999999999999999999\""})
    EXPECT_THROW(to_whole(json::parse(bad), "k"), SettingsError) << bad;
}

// The truth rule's cases are in tests/config; to_truth is that rule.
TEST(Conversions, Text) {
  EXPECT_EQ(to_text(json::parse("\"  https://x \\n\\t\""), "rpc"), "https://x");
  for (const char* bad : {"null", "5", "true", "[]", "{}"}) EXPECT_THROW(to_text(json::parse(bad), "rpc"), SettingsError);
}

TEST(Conversions, RefusalNamesTheKey) {
  try {
    convert_settings(json::parse(R"({"telegram_chat_id": 12345})"));
    FAIL();
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find("telegram_chat_id"), std::string::npos);
  }
}

// Each key of the shared table is converted by its row's kind: a value of another
// kind is refused by every conversion but the truth rule, with the key named.
TEST(Settings, EveryTableKeyIsConvertedByItsKind) {
  for (const config::Row& row : config::rows()) {
    json settings = json::object();
    // A list is the value of user ids: an object is refused there instead.
    settings[row.key] = row.kind == config::Kind::UserIds ? json::object() : json::array();
    const char* refusal = row.kind == config::Kind::Text       ? "must be text"
                          : row.kind == config::Kind::Fraction ? "must be a number"
                          : row.kind == config::Kind::Whole    ? "must be a whole number"
                          : row.kind == config::Kind::UserIds  ? "must be a list of Telegram user ids"
                                                               : nullptr;
    if (!refusal) {
      EXPECT_NO_THROW(convert_settings(settings)) << row.key;
      continue;
    }
    try {
      convert_settings(settings);
      ADD_FAILURE() << row.key << " was not read";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find("\"" + row.key + "\": " + refusal), std::string::npos) << e.what();
    }
  }
}

// The in-memory defaults (used before and without a file) are the table's.
TEST(Settings, DefaultMembersAreTheConvertedTableDefaults) {
  const Settings members;
  const Settings converted = convert_settings(config::sample_settings());
  EXPECT_EQ(members.RPC, converted.RPC);
  EXPECT_EQ(members.BUY_AMOUNT, converted.BUY_AMOUNT);
  EXPECT_EQ(members.FEE_ALLOWANCE, converted.FEE_ALLOWANCE);
  EXPECT_EQ(members.MIN_LIQUIDITY, converted.MIN_LIQUIDITY);
  EXPECT_EQ(members.MIN_VOLUME_5M, converted.MIN_VOLUME_5M);
  EXPECT_EQ(members.TP, converted.TP);
  EXPECT_EQ(members.SL, converted.SL);
  EXPECT_EQ(members.TG_TOKEN, converted.TG_TOKEN);
  EXPECT_EQ(members.TG_CHAT, converted.TG_CHAT);
  EXPECT_EQ(members.TG_COMMAND_USER_IDS, converted.TG_COMMAND_USER_IDS);
  EXPECT_EQ(members.PRIVATE_KEY_STR, converted.PRIVATE_KEY_STR);
  EXPECT_EQ(members.PRIVATE_KEY_FILE, converted.PRIVATE_KEY_FILE);
  EXPECT_EQ(members.DRY_RUN, converted.DRY_RUN);
  EXPECT_EQ(members.BASE_MAX_TRADES_PER_HOUR, converted.BASE_MAX_TRADES_PER_HOUR);
  EXPECT_EQ(members.BASE_MIN_CONFIDENCE_SCORE, converted.BASE_MIN_CONFIDENCE_SCORE);
  EXPECT_EQ(members.BASE_MAX_OPEN_POSITIONS, converted.BASE_MAX_OPEN_POSITIONS);
  EXPECT_EQ(members.SESSION_START_HOUR_UTC, converted.SESSION_START_HOUR_UTC);
  EXPECT_EQ(members.SESSION_END_HOUR_UTC, converted.SESSION_END_HOUR_UTC);
}

TEST(Settings, EmptyObjectGivesEveryDefault) {
  QuietLog log;
  Settings s = convert_settings(json::object());
  const EngineProfile* active = nullptr;
  apply_engine_to_globals(s, active, ELITE, log);
  EXPECT_EQ(active, &ELITE);
  EXPECT_TRUE(s.DRY_RUN);
  EXPECT_EQ(s.RPC, "");
  EXPECT_EQ(s.TG_TOKEN, "");
  EXPECT_DOUBLE_EQ(s.BUY_AMOUNT, 0.25);
  EXPECT_DOUBLE_EQ(s.MIN_LIQUIDITY, 8000);
  EXPECT_DOUBLE_EQ(s.MIN_VOLUME_5M, 15000);
  EXPECT_DOUBLE_EQ(s.TP, 250);
  EXPECT_DOUBLE_EQ(s.SL, 60);
  EXPECT_EQ(s.SESSION_START_HOUR_UTC, 0);
  EXPECT_EQ(s.SESSION_END_HOUR_UTC, 23);
  EXPECT_DOUBLE_EQ(s.MIN_CONFIDENCE_TO_BUY, 67.0);
  EXPECT_EQ(s.MAX_TRADES_PER_HOUR, 18);
  EXPECT_EQ(s.MAX_OPEN_POSITIONS, 10);
  EXPECT_EQ(s.endpoints.pump_ws, "wss://pumpportal.fun/api/data");
}

// A key no setting reads is named with the nearest one it may have meant; known keys pass.
TEST(Settings, UnknownKeysAreNamedWithTheNearestKnownKey) {
  const json config = json::parse(R"({"buy_amount": 0.1, "dry_run": true, "jupiter_api_key": "k",
    "takeprofit_percent": 5, "endpoints": {"pump_ws": "ws://a", "solana_rcp": "http://b"}, "Dry_Run": false})");
  EXPECT_EQ(unknown_key_warnings(config),
            (std::vector<std::string>{
                R"(config.json: unknown key "buy_amount" is ignored; the nearest known key is "buy_amount_sol")",
                R"(config.json: unknown key "takeprofit_percent" is ignored; the nearest known key is "take_profit_percent")",
                R"(config.json: unknown key "Dry_Run" is ignored; the nearest known key is "dry_run")",
                R"(config.json: unknown key "endpoints.solana_rcp" is ignored; the nearest known key is "endpoints.solana_rpc")",
            }));
  EXPECT_TRUE(unknown_key_warnings(config::sample_settings()).empty());
}

// Values that can only be mistakes stop the start, naming the key and the bound.
TEST(Settings, ValuesOutsideTheirRangeAreRefused) {
  struct Case {
    const char* config;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"buy_amount_sol": -0.1})", R"("buy_amount_sol": must be above 0)"},
      {R"({"buy_amount_sol": 0})", R"("buy_amount_sol": must be above 0)"},
      {R"({"buy_amount_sol": "1e999"})", R"("buy_amount_sol": must be a finite number)"},
      {R"({"buy_amount_sol": 1e308})", R"("buy_amount_sol": must be at most 1000000000)"},
      {R"({"buy_amount_sol": 1e9})", nullptr},
      {R"({"min_liquidity_usd": -1})", R"("min_liquidity_usd": must be at least 0)"},
      {R"({"min_volume_5m": "-5"})", R"("min_volume_5m": must be at least 0)"},
      {R"({"take_profit_percent": 0})", R"("take_profit_percent": must be above 0)"},
      {R"({"take_profit_percent": -20})", R"("take_profit_percent": must be above 0)"},
      {R"({"take_profit_percent": 0.5})", nullptr},
      {R"({"stop_loss_percent": 100})", R"("stop_loss_percent": must be below 100)"},
      {R"({"stop_loss_percent": 99.9})", nullptr},
      {R"({"stop_loss_percent": -1})", R"("stop_loss_percent": must be at least 0)"},
      // A limit of 0 would be tuned up to 1 and still buy.
      {R"({"max_trades_per_hour": -1})", R"("max_trades_per_hour": must be at least 1)"},
      {R"({"max_trades_per_hour": 0})", R"("max_trades_per_hour": must be at least 1)"},
      {R"({"max_trades_per_hour": 1})", nullptr},
      {R"({"max_open_positions": "-3"})", R"("max_open_positions": must be at least 1)"},
      {R"({"max_open_positions": false})", R"("max_open_positions": must be at least 1)"},
      {R"({"max_open_positions": 0.9})", R"("max_open_positions": must be at least 1)"},
      {R"({"max_open_positions": 1})", nullptr},
      {R"({"endpoints": {"pump_ws": "https://127.0.0.1:1/ws"}})", R"("endpoints.pump_ws": must start with ws:// or wss://)"},
      {R"({"endpoints": {"pump_ws": " WSS://stream.example "}})", nullptr},
      {R"({"endpoints": {"solana_rpc": "file:///etc/passwd"}})", R"("endpoints.solana_rpc": must start with http:// or https://)"},
      {R"({"endpoints": {"jupiter_swap": "ws://127.0.0.1:1"}})", R"("endpoints.jupiter_swap": must start with http:// or https://)"},
      {R"({"endpoints": {"telegram_api": ""}})", R"("endpoints.telegram_api": must start with http:// or https://)"},
      {R"({"endpoints": {"dexscreener_tokens": "HTTP://127.0.0.1:1/t/"}})", nullptr},
      {R"({"min_confidence_score": 100.5})", R"("min_confidence_score": must be at most 100)"},
      {R"({"min_confidence_score": -0.5})", R"("min_confidence_score": must be at least 0)"},
      {R"({"min_confidence_score": 100})", nullptr},
      {R"({"session_start_hour_utc": 24})", R"("session_start_hour_utc": must be at most 23)"},
      {R"({"session_end_hour_utc": -1})", R"("session_end_hour_utc": must be at least 0)"},
      {R"({"session_end_hour_utc": 23})", nullptr},
      {R"({"fee_allowance_sol": -0.01})", R"("fee_allowance_sol": must be at least 0)"},
      {R"({"buy_amount_sol": 0.1, "fee_allowance_sol": 0.2})",
       R"("fee_allowance_sol": 0.2 is above buy_amount_sol (0.1), so a buy could cost more in fees than it buys: )"
       "lower fee_allowance_sol or raise buy_amount_sol"},
      {R"({"buy_amount_sol": 0.1, "fee_allowance_sol": 0.1})", nullptr},
      // The default allowance is held against the buy as well, and the refusal says it is the default.
      {R"({"buy_amount_sol": 0.00001})",
       R"("fee_allowance_sol": 0.01 (its default) is above buy_amount_sol (1e-05), so a buy could cost more in fees )"
       "than it buys: lower fee_allowance_sol or raise buy_amount_sol"},
      {R"({"buy_amount_sol": 0.00001, "fee_allowance_sol": 0})", nullptr},
      {R"({"telegram_command_user_ids": [42, "bob"]})",
       R"("telegram_command_user_ids": "bob" is not a Telegram user id (a whole number above 0))"},
  };
  for (const auto& c : cases) {
    if (!c.refusal) {
      EXPECT_NO_THROW(convert_settings(json::parse(c.config))) << c.config;
      continue;
    }
    try {
      convert_settings(json::parse(c.config));
      ADD_FAILURE() << c.config << " was accepted";
    } catch (const SettingsError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("config.json: key ") + c.refusal) << c.config;
    }
  }
}

TEST(Settings, CommandUsersAreReadFromAListOrAText) {
  EXPECT_EQ(convert_settings(json::parse(R"({"telegram_command_user_ids": [42, "0043"]})")).TG_COMMAND_USER_IDS,
            (std::vector<std::string>{"42", "43"}));
  EXPECT_EQ(convert_settings(json::parse(R"({"telegram_command_user_ids": "42, 43"})")).TG_COMMAND_USER_IDS,
            (std::vector<std::string>{"42", "43"}));
}

// Which of two keys was meant to sign cannot be known.
TEST(Settings, AKeyAndAKeyFileTogetherAreRefused) {
  try {
    convert_settings(json::parse(R"({"private_key": "5Secret", "private_key_file": "id.json"})"));
    FAIL() << "both accepted";
  } catch (const SettingsError& e) {
    EXPECT_STREQ(e.what(), R"(config.json: keys "private_key" and "private_key_file" are both set; keep one of them)");
  }
  EXPECT_NO_THROW(convert_settings(json::parse(R"({"private_key": "", "private_key_file": "id.json"})")));
  EXPECT_NO_THROW(convert_settings(json::parse(R"({"private_key": "5Secret", "private_key_file": "  "})")));
}

// The file's key takes the place of private_key; a file that cannot be used stops the
// start naming the file (the rules of the file itself are tested with the config library).
TEST(Settings, TheKeyFilesKeyBecomesTheKeyText) {
  char name[] = "/tmp/krv-key-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(name);
  std::string array = "[1";
  for (int i = 2; i <= 64; ++i) array += "," + std::to_string(i);
  array += "]";
  std::ofstream(dir / "id.json") << array << "\n";

  Settings s = convert_settings(json{{"private_key_file", (dir / "id.json").string()}});
  load_private_key_file(s);
  EXPECT_EQ(s.PRIVATE_KEY_STR, array);

  Settings missing = convert_settings(json{{"private_key_file", (dir / "gone.json").string()}});
  try {
    load_private_key_file(missing);
    ADD_FAILURE() << "a missing file was taken";
  } catch (const SettingsError& e) {
    EXPECT_EQ(std::string(e.what()), "config.json: key \"private_key_file\": \"" + (dir / "gone.json").string() +
                                         "\" cannot be read: No such file or directory");
  }
  Settings none;
  load_private_key_file(none);  // no key file: nothing read
  EXPECT_EQ(none.PRIVATE_KEY_STR, "");
  std::filesystem::remove_all(dir);
}

TEST(Settings, AKeyFileOpenToOthersIsNamedWithItsModeAndTheCommand) {
  struct Case {
    const char* file;
    unsigned mode;
    const char* problem;  // nullptr: private
  } cases[] = {
      {"config.json", 0600, nullptr},
      {"config.json", 0400, nullptr},
      {"config.json", 0644,
       "config.json holds the wallet key, and its mode 0644 opens it to group or others; run: chmod 600 config.json"},
      {"keys/id.json", 0620,
       "keys/id.json holds the wallet key, and its mode 0620 opens it to group or others; run: chmod 600 keys/id.json"},
      {"id.json", 0601, "id.json holds the wallet key, and its mode 0601 opens it to group or others; run: chmod 600 id.json"},
      {"my keys/it's.json", 0604,
       "my keys/it's.json holds the wallet key, and its mode 0604 opens it to group or others; "
       "run: chmod 600 'my keys/it'\\''s.json'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(key_exposure(c.file, c.mode), c.problem ? std::optional<std::string>(c.problem) : std::nullopt) << c.mode;
}

TEST(Settings, DryRunFollowsTheTruthRule) {
  EXPECT_TRUE(convert_settings(json::parse(R"({"dry_run": "false"})")).DRY_RUN);
  for (const char* live : {R"({"dry_run": 0})", R"({"dry_run": null})", R"({"dry_run": ""})"})
    EXPECT_FALSE(convert_settings(json::parse(live)).DRY_RUN) << live;
}

TEST(Settings, EndpointsReplaceOnlyTheirMembers) {
  Settings s = convert_settings(json::parse(R"({"endpoints": {"pump_ws": "ws://127.0.0.1:9/api/data"}})"));
  EXPECT_EQ(s.endpoints.pump_ws, "ws://127.0.0.1:9/api/data");
  EXPECT_EQ(s.endpoints.telegram_api, "https://api.telegram.org");
  EXPECT_THROW(convert_settings(json::parse(R"({"endpoints": {"solana_rpc": null}})")), SettingsError);
  EXPECT_THROW(convert_settings(json::parse(R"({"endpoints": []})")), SettingsError);
}

TEST(Tuning, ScalesTheLimitsUnderElite) {
  struct Case {
    std::int64_t base;
    std::int64_t positions;
    std::int64_t trades;
  } table[] = {{-5, 1, 1}, {0, 1, 1}, {1, 1, 1}, {2, 2, 3}, {3, 3, 4},
               {4, 5, 6},  {7, 9, 10}, {8, 10, 12}, {12, 15, 18}};
  QuietLog log;
  for (const auto& c : table) {
    Settings s;
    s.BASE_MAX_OPEN_POSITIONS = c.base;
    s.BASE_MAX_TRADES_PER_HOUR = c.base;
    const EngineProfile* active = nullptr;
    apply_engine_to_globals(s, active, ELITE, log);
    EXPECT_EQ(s.MAX_OPEN_POSITIONS, c.positions) << c.base;
    EXPECT_EQ(s.MAX_TRADES_PER_HOUR, c.trades) << c.base;
  }
}

TEST(Tuning, ClampsTheMinimumConfidenceAndTruncatesFractionalBases) {
  QuietLog log;
  struct Case {
    const char* config;
    double min_conf;
    std::int64_t positions;
    std::int64_t trades;
  } table[] = {
      {R"({"min_confidence_score": 2})", 0.0, 10, 18},
      {R"({"min_confidence_score": 100})", 97.0, 10, 18},
      {R"({"max_open_positions": 7.9})", 67.0, 9, 18},
      {R"({"max_trades_per_hour": "12"})", 67.0, 10, 18},
  };
  for (const auto& c : table) {
    Settings s = convert_settings(json::parse(c.config));
    const EngineProfile* active = nullptr;
    apply_engine_to_globals(s, active, ELITE, log);
    EXPECT_DOUBLE_EQ(s.MIN_CONFIDENCE_TO_BUY, c.min_conf) << c.config;
    EXPECT_EQ(s.MAX_OPEN_POSITIONS, c.positions) << c.config;
    EXPECT_EQ(s.MAX_TRADES_PER_HOUR, c.trades) << c.config;
  }
  // A base above 100 no longer passes the settings' range; the clamp still holds for one set directly.
  Settings s;
  s.BASE_MIN_CONFIDENCE_SCORE = 150;
  const EngineProfile* active = nullptr;
  apply_engine_to_globals(s, active, ELITE, log);
  EXPECT_DOUBLE_EQ(s.MIN_CONFIDENCE_TO_BUY, 100.0);
}

TEST(Log, RecordLayout) {
  EXPECT_EQ(format_record("09:05:07", Level::Info, "hello"), "09:05:07 | INFO | hello\n");
  EXPECT_EQ(format_record("23:59:59", Level::Warning, "a\nb"), "23:59:59 | WARNING | a\nb\n");
  EXPECT_EQ(format_record("00:00:00", Level::Error, "\n🚀 NEW TOKEN: X"), "00:00:00 | ERROR | \n🚀 NEW TOKEN: X\n");
  std::string now = local_time_of_day();
  ASSERT_EQ(now.size(), 8u);
  EXPECT_EQ(now[2], ':');
  EXPECT_EQ(now[5], ':');
}

}  // namespace
}  // namespace krv
