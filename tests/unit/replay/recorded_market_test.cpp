// Recordings read back: written by the engine's own writer, each assessed token comes
// back with the pair and the freeze read its assessment used, its prices, its creator's
// sales, and the sessions' own trades.

#include "engine/replay/recorded_market.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/replay/simulation.h"
#include "engine/trade/recording.h"
#include "engine/trade/sqlite.h"

namespace krv::replay {
namespace {

namespace fs = std::filesystem;
constexpr double kT = 1'765'972'800;  // 2025-12-17 12:00:00 UTC

std::string pair_with_liquidity(double usd) {
  return R"({"liquidity":{"usd":)" + std::to_string(usd) +
         R"(},"volume":{"m5":20000,"h24":90000},"txns":{"m5":{"buys":40,"sells":12}},"priceNative":"0.0000001"})";
}

class RecordedMarketTest : public ::testing::Test {
 protected:
  RecordedMarketTest() {
    // mkdtemp writes the unique name over the X characters, so it needs a buffer it may change;
    // the result is copied into the path before the string goes away.
    std::string pattern = (fs::temp_directory_path() / "krv-replay-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~RecordedMarketTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

// Three tokens cover the outcomes: A has a usable pair and a freeze read without an authority, B
// has an authority, and C has no successful freeze read at all. The events are not added in order
// of time: A's pair of kT + 100 comes before B's of kT + 3.
TEST_F(RecordedMarketTest, EachAssessedTokenComesBackAsItsAssessmentSawIt) {
  Recording r(dir_);
  r.start_session(kT, R"({"engine":"ELITE","config":{"take_profit_percent":120},"tuned":{}})", "h1");
  auto event = [&](double at, const char* kind, const char* mint, std::string body) {
    r.add(RecordedEvent{at, at, kind, mint, std::move(body)});
  };
  event(kT, "stream", "A", R"({"mint":"A","txType":"create","traderPublicKey":"Creator"})");
  event(kT, "stream", "B", R"({"mint":"B","txType":"create","traderPublicKey":"Other"})");
  event(kT + 1, "pair", "A", "{}");  // no pair yet
  event(kT + 2, "pair", "A", R"({"liquidity":{"usd":"lots"}})");  // unusable: asked again
  event(kT + 3, "pair", "A", pair_with_liquidity(12'000));
  event(kT + 4, "freeze", "A", R"({"found":false,"authority":null})");
  // The read before this one found nothing, so this is the one that counts for A, and without an
  // authority A is not rejected.
  event(kT + 4.5, "freeze", "A", R"({"found":true,"authority":null})");
  event(kT + 5, "assessment", "A", R"({"passed":true,"confidence":60})");
  event(kT + 100, "pair", "A", pair_with_liquidity(99'000));  // after it: not what it used
  event(kT + 3, "pair", "B", pair_with_liquidity(12'000));
  event(kT + 4, "freeze", "B", R"({"found":true,"authority":"Auth"})");
  event(kT + 6, "assessment", "B", R"({"passed":false})");
  event(kT + 3, "pair", "C", pair_with_liquidity(12'000));
  event(kT + 4, "freeze", "C", R"({"found":false,"authority":null})");  // never found: not bought on a guess
  event(kT + 7, "assessment", "C", R"({"passed":false})");
  // Counts as a creator's sale because the trader is the one in A's create event; the sale by
  // "Someone" ten seconds later must be left out.
  event(kT + 50, "stream", "A", R"({"mint":"A","txType":"sell","traderPublicKey":"Creator"})");
  event(kT + 60, "stream", "A", R"({"mint":"A","txType":"sell","traderPublicKey":"Someone"})");
  // The reserves agree with the price: 100'000'000'000 lamports are 100 SOL, 1'000'000'000'000'000
  // base units are a billion tokens, and 100 / 1e9 is 1e-7.
  r.note_curve("A", "curve", 1e-7, 1'000'000'000'000'000, 100'000'000'000, false, kT + 6);
  r.note_price("A", "jupiter", 1.1e-7, kT + 8);
  r.note_trade(RecordedTrade{"A", "buy", true, kT + 5, kT + 7.5, std::nullopt, ""});
  r.note_trade(RecordedTrade{"A", "sell", true, kT + 50, kT + 51, 1.1e-7, "CREATOR"});
  r.note_trade(RecordedTrade{"B", "buy", false, kT + 6, kT + 6, 1e-7, ""});
  // The recording is still open when it is loaded below, so what was added has to be written out
  // first.
  r.flush();
  ASSERT_EQ(r.lost(), 0u);

  const RecordedMarket m = load_recordings({recording_file(dir_, kT)});
  // Only the "config" part of the session's JSON comes back here, without the engine's name or the
  // tuned values.
  EXPECT_EQ(m.session_config, nlohmann::ordered_json({{"take_profit_percent", 120}}));
  // A and B have create events on the stream. C was only assessed, so it is a candidate, yet not
  // counted as seen.
  EXPECT_EQ(m.tokens_seen, 2u);
  ASSERT_EQ(m.candidates.size(), 3u);
  // The candidates are in the order of their assessments: A at kT + 5, B at kT + 6, C at kT + 7.
  const Candidate& a = m.candidates[0];
  EXPECT_EQ(a.mint, "A");
  EXPECT_DOUBLE_EQ(a.assessed_at, kT + 5);
  ASSERT_TRUE(a.risk);
  // 12'000 comes from the last usable pair before the assessment; 99'000 would mean that the later
  // one had been taken.
  EXPECT_DOUBLE_EQ(a.risk->liquidity_usd, 12'000);
  EXPECT_FALSE(a.freeze_rejected);
  EXPECT_TRUE(a.session_passed);
  EXPECT_TRUE(m.candidates[1].freeze_rejected);  // B: an authority
  EXPECT_TRUE(m.candidates[2].freeze_rejected);  // C: never read
  EXPECT_EQ(m.creator_sales.at("A"), std::vector<double>{kT + 50});
  ASSERT_EQ(m.prices.at("A").size(), 2u);
  EXPECT_TRUE(m.prices.at("A")[0].on_curve());
  EXPECT_FALSE(m.prices.at("A")[1].on_curve());
  // A's live trades took 2.5 and 1 seconds, and the larger is expected. With B's trade of 0
  // seconds counted in, the median would be 1.
  EXPECT_DOUBLE_EQ(*session_latency(m), 2.5);  // the median of the live trades only
}

TEST_F(RecordedMarketTest, WhatIsNoRecordingIsRefusedByName) {
  EXPECT_THROW(load_recordings({dir_ / "missing.sqlite3"}), RecordingError);
  const fs::path text = dir_ / "notes.sqlite3";
  { std::FILE* f = std::fopen(text.c_str(), "w"); std::fputs("not a database", f); std::fclose(f); }
  // Caught by hand, because the message matters as well: it has to name the file that was refused.
  try {
    load_recordings({text});
    FAIL() << "a text file was read as a recording";
  } catch (const RecordingError& ex) {
    EXPECT_NE(std::string(ex.what()).find("notes.sqlite3"), std::string::npos) << ex.what();
  }
}

}  // namespace
}  // namespace krv::replay
