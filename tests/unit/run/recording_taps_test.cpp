// What the engine records of a session: every stream message as received, the prices the
// feeds give, with the session's settings; nothing when recording is off.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/run/run_loop.h"
#include "engine/run/runtime.h"
#include "engine/solana/bonding_curve.h"
#include "engine/trade/live_exits.h"
#include "engine/trade/recording.h"
#include "engine/trade/trading_state.h"
#include "unit/trade/trade_harness.h"

namespace krv {
namespace {

using json = nlohmann::json;
using trade_testing::Harness;

const std::string kMint = "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr";

std::filesystem::path day_file(Harness& h) {
  return recording_file(h.journal_file().parent_path() / "recordings", h.clock.t);
}

std::vector<std::vector<std::string>> rows(const std::filesystem::path& file, const std::string& sql) {
  sqlite::Database db(file.string());
  return trade_testing::rows(db, sql);
}

TEST(RecordingTaps, StreamMessagesAndFeedPricesGoToTheDaysFileWithTheSettings) {
  Harness h(Settings{}, [](Settings& s) { s.TP = 300; });
  Engine& e = h.engine();
  const std::string create = json{{"mint", kMint}, {"txType", "create"}, {"name", "x"}}.dump();
  const std::string not_a_token = R"({"message":"Successfully subscribed to token creation events."})";
  handle_stream_message(e, create);
  handle_stream_message(e, not_a_token);
  Position p;
  p.entry_price = 3e-8;
  p.amount = 0.3;
  p.created_at = h.clock.t;
  e.trading.positions.put(kMint, p);
  solana::BondingCurve curve;
  curve.virtual_token_reserves = 1'000'000'000'000'000;
  curve.virtual_sol_reserves = 31'000'000'000;
  on_curve_update(e, kMint, curve);
  EXPECT_FALSE(std::filesystem::exists(day_file(h)));  // queued, not yet written

  e.recording.flush();
  const auto file = day_file(h);
  EXPECT_EQ(rows(file, "SELECT kind, coalesce(mint, '-'), body FROM events ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"stream", kMint, create}, {"stream", "-", not_a_token}}));
  EXPECT_EQ(rows(file, "SELECT mint, source, price_sol, virtual_tokens, virtual_sol FROM prices"),
            (std::vector<std::vector<std::string>>{
                {kMint, "curve", "3.1e-08", "1000000000000000", "31000000000"}}));
  const auto sessions = rows(file, "SELECT settings, settings_hash FROM sessions");
  ASSERT_EQ(sessions.size(), 1u);
  const json settings = json::parse(sessions[0][0]);
  // config.json's decision keys as written, and the limits the profile made of them.
  EXPECT_EQ(settings["config"]["take_profit_percent"], 300.0);
  EXPECT_TRUE(settings["tuned"].contains("min_confidence"));
  EXPECT_EQ(sessions[0][1], settings_hash(sessions[0][0]));
  // No secret and no address goes into a recording.
  for (const char* key : {"rpc", "rpc_ws", "private_key", "private_key_file", "telegram_token", "pump_api_key"}) {
    EXPECT_FALSE(settings.contains(key)) << key;
    EXPECT_FALSE(settings["config"].contains(key)) << key;
  }
}

TEST(RecordingTaps, NothingIsRecordedWhenRecordingIsOff) {
  Harness h(Settings{}, [](Settings& s) { s.RECORD = false; });
  Engine& e = h.engine();
  handle_stream_message(e, json{{"mint", kMint}}.dump());
  e.recording.flush();
  EXPECT_FALSE(std::filesystem::exists(day_file(h)));
  EXPECT_EQ(e.recording.written(), 0u);
}

TEST(RecordingTaps, TheSettingsHashIsTheSameForTheSameSettingsOnly) {
  EXPECT_EQ(settings_hash("{\"a\":1}"), settings_hash("{\"a\":1}"));
  EXPECT_NE(settings_hash("{\"a\":1}"), settings_hash("{\"a\":2}"));
  EXPECT_EQ(settings_hash("").size(), 16u);
}

}  // namespace
}  // namespace krv
