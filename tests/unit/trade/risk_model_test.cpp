// The risk model and the five filters: worked examples and thresholds, with default settings.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/text/format.h"
#include "engine/trade/risk_model.h"
#include "unit/support/engine_fixture.h"

namespace krv {
namespace {

using json = nlohmann::json;
using unit::EngineFixture;

const std::string kMint = "MINTAAbcdefghijkmnopqrstuvwxyz123456789ABCDE";

// A pair with the given figures; liquidity 25,000, volume 15,000 / 250,000 unless set.
json pair_with(double liquidity, double volume_5m, double volume_24h, json buys, json sells) {
  return {{"liquidity", {{"usd", liquidity}}},
          {"volume", {{"m5", volume_5m}, {"h24", volume_24h}}},
          {"txns", {{"m5", {{"buys", buys}, {"sells", sells}}}}},
          {"baseToken", {{"address", kMint}}}};
}
json counts(json buys, json sells) { return pair_with(25000, 15000, 250000, buys, sells); }
json patched(json base, const char* where, json value) {
  base[json::json_pointer(where)] = std::move(value);
  return base;
}

struct Case {
  const char* name;
  json pair;
  double creator_score;
  double bot_density;
  bool honeypot;
  double confidence;
  std::int64_t buyers, sellers;
  std::string reason;       // empty: not checked
  std::string filter_line;  // empty: passes every filter
};

// How ctest's listing shows the case, instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RiskTable : public ::testing::TestWithParam<Case> {};

TEST_P(RiskTable, ScoresReasonAndFilter) {
  const Case& c = GetParam();
  EngineFixture fx;
  TokenRisk r = risk_from_pair(fx.engine().settings, ELITE, kMint, c.pair);
  EXPECT_EQ(r.mint, kMint);
  EXPECT_EQ(r.creator_score, c.creator_score);
  EXPECT_NEAR(r.bot_density, c.bot_density, 1e-9);
  EXPECT_EQ(r.honeypot_flag, c.honeypot);
  EXPECT_NEAR(r.confidence, c.confidence, 1e-9);
  EXPECT_EQ(r.buyers, c.buyers);
  EXPECT_EQ(r.sellers, c.sellers);
  if (!c.reason.empty()) {
    EXPECT_EQ(r.reason, c.reason);
  }

  bool passed = risk_passes(fx.engine(), r);
  EXPECT_EQ(passed, c.filter_line.empty());
  auto messages = fx.messages();
  std::vector<std::string> expected;
  if (!c.filter_line.empty()) expected.push_back(c.filter_line);
  EXPECT_EQ(messages, expected);
}

// Base for a pair that passes tests 1 to 3: 25 + 25 + (80 - 50) * 0.3 = 59, times 1.05.
INSTANTIATE_TEST_SUITE_P(
    Examples, RiskTable,
    ::testing::Values(
        Case{"worked_example", counts(40, 12), 80.0, 23.333333333333332, false, 61.95, 40, 12,
             "Liq $25,000 | Vol5m $15,000 | Buys/Sells 5m: 40/12 | CreatorScore 80.0 | BotDensity 23.3% | "
             "EngineRiskMult x1.05",
             "[FILTER] Confidence 62.0 < 67.0 – Skipped MINTAA"},
        Case{"no_members_read", json{{"pairAddress", "x"}}, 40.0, 0.0, false, 0.0, 0, 0,
             "Liq $0 | Vol5m $0 | Buys/Sells 5m: 0/0 | CreatorScore 40.0 | BotDensity 0.0% | EngineRiskMult x1.05",
             "[FILTER] Low liquidity – Skipped MINTAA | Liq $0"},
        Case{"honeypot_20_buys_0_sells", pair_with(10000, 20000, 0, 20, 0), 40.0, 100.0, true, 0.0, 20, 0,
             "Liq $10,000 | Vol5m $20,000 | Buys/Sells 5m: 20/0 | CreatorScore 40.0 | BotDensity 100.0% | "
             "HoneypotHeuristic=TRUE | EngineRiskMult x1.05",
             "[FILTER] Honeypot heuristic triggered – Skipped MINTAA"},
        Case{"density_50_no_penalty", counts(6, 1), 80.0, 50.0, false, 61.95, 6, 1, "",
             "[FILTER] Confidence 62.0 < 67.0 – Skipped MINTAA"},
        Case{"density_60_minus_15", counts(7, 1), 80.0, 60.0, false, 46.2, 7, 1, "",
             "[FILTER] Confidence 46.2 < 67.0 – Skipped MINTAA"},
        Case{"density_80_minus_15", counts(9, 1), 80.0, 80.0, false, 46.2, 9, 1, "",
             "[FILTER] Confidence 46.2 < 67.0 – Skipped MINTAA"},
        Case{"density_85_minus_30_passes_test_4", counts(19, 2), 80.0, 85.0, false, 30.45, 19, 2, "",
             "[FILTER] Confidence 30.5 < 67.0 – Skipped MINTAA"},
        Case{"density_90_skipped", counts(10, 1), 80.0, 90.0, false, 30.45, 10, 1, "",
             "[FILTER] High bot density (90.0%) – Skipped MINTAA"},
        Case{"only_sells", counts(0, 5), 80.0, 0.0, false, 61.95, 0, 5, "",
             "[FILTER] Confidence 62.0 < 67.0 – Skipped MINTAA"},
        Case{"liquidity_at_minimum", pair_with(8000, 15000, 60000, 1, 1), 50.0, 0.0, false, 52.5, 1, 1, "",
             "[FILTER] Confidence 52.5 < 67.0 – Skipped MINTAA"},
        Case{"liquidity_at_seven_tenths", pair_with(5600, 15000, 60000, 1, 1), 50.0, 0.0, false, 36.75, 1, 1, "",
             "[FILTER] Low liquidity – Skipped MINTAA | Liq $5,600"},
        Case{"volume_below_minimum", pair_with(25000, 14999.5, 250000, 1, 1), 80.0, 0.0, false, 46.2, 1, 1, "",
             "[FILTER] Low 5m volume – Skipped MINTAA | Vol5m $15,000"},
        Case{"no_liquidity_member_small_volume",
             json{{"volume", {{"m5", 100}}}, {"txns", {{"m5", {{"buys", 1}, {"sells", 1}}}}}}, 40.0, 0.0, true, 0.0,
             1, 1, "", "[FILTER] Low liquidity – Skipped MINTAA | Liq $0"},
        Case{"null_h24_gives_creator_50", patched(counts(1, 1), "/volume/h24", nullptr),
             50.0, 0.0, false, 52.5, 1, 1, "", "[FILTER] Confidence 52.5 < 67.0 – Skipped MINTAA"},
        Case{"fractional_buys_truncated_density_exact", counts(12.9, 10), 80.0, 2.9, false, 61.95, 12, 10, "",
             "[FILTER] Confidence 62.0 < 67.0 – Skipped MINTAA"},
        Case{"buys_as_text_never_honeypot", pair_with(1000, 20000, 0, "25", 0), 40.0, 100.0, false, 0.0, 25, 0, "",
             "[FILTER] Low liquidity – Skipped MINTAA | Liq $1,000"},
        Case{"sells_as_text_never_zero", pair_with(10000, 20000, 0, 20, "0"), 40.0, 100.0, false, 17.85, 20, 0, "",
             "[FILTER] High bot density (100.0%) – Skipped MINTAA"},
        Case{"counts_as_whole_number_text", counts("40", " 12 "), 80.0, 23.333333333333332, false, 61.95, 40, 12, "",
             "[FILTER] Confidence 62.0 < 67.0 – Skipped MINTAA"}),
    [](const auto& info) { return std::string(info.param.name); });

// The threshold around the highest confidence the model gives (61.95, shown as 62.0).
TEST(RiskPasses, MinimumConfidenceAroundTheHighestScore) {
  struct {
    double min_confidence_score;
    std::vector<std::string> lines;
  } cases[] = {
      {64, {}},
      {65, {"[FILTER] Confidence 62.0 < 62.0 – Skipped MINTAA"}},
      {2, {}},  // the minimum clamps to 0.0
  };
  for (const auto& c : cases) {
    Settings s;
    s.BASE_MIN_CONFIDENCE_SCORE = c.min_confidence_score;
    Logger quiet;
    const EngineProfile* active = nullptr;
    apply_engine_to_globals(s, active, ELITE, quiet);
    EngineFixture fx(s);
    TokenRisk r = risk_from_pair(fx.engine().settings, ELITE, kMint, counts(40, 12));
    EXPECT_EQ(risk_passes(fx.engine(), r), c.lines.empty()) << c.min_confidence_score;
    EXPECT_EQ(fx.messages(), c.lines) << c.min_confidence_score;
  }
}

// A freeze authority forces the confidence to 0; with a minimum of 0.0 the token still passes.
TEST(RiskPasses, ZeroConfidenceAgainstAZeroMinimum) {
  Settings s;
  s.BASE_MIN_CONFIDENCE_SCORE = 3.0;
  Logger quiet;
  const EngineProfile* active = nullptr;
  apply_engine_to_globals(s, active, ELITE, quiet);
  EngineFixture fx(s);
  TokenRisk r = risk_from_pair(fx.engine().settings, ELITE, kMint, counts(40, 12));
  r.confidence = 0;
  EXPECT_TRUE(risk_passes(fx.engine(), r));
}

// A freeze authority rejects the token whatever the minimum, after the confidence filter.
TEST(RiskPasses, FreezeAuthorityRejectsAtAnyMinimum) {
  for (double minimum : {0.0, 3.0, 70.0}) {
    Settings s;
    s.BASE_MIN_CONFIDENCE_SCORE = minimum;
    Logger quiet;
    const EngineProfile* active = nullptr;
    apply_engine_to_globals(s, active, ELITE, quiet);
    EngineFixture fx(s);
    TokenRisk r = risk_from_pair(fx.engine().settings, ELITE, kMint, counts(40, 12));
    r.confidence = 0;
    r.freeze_authority = true;
    EXPECT_FALSE(risk_passes(fx.engine(), r)) << minimum;
    const std::string line = minimum > 3.0 ? "[FILTER] Confidence 0.0 < " + text::fixed(s.MIN_CONFIDENCE_TO_BUY, 1) + " – Skipped MINTAA"
                                           : "[FILTER] Freeze authority – Skipped MINTAA";
    EXPECT_EQ(fx.messages(), std::vector<std::string>{line}) << minimum;
  }
}

// Values that cannot be read reach the caller; the heuristics never throw.
TEST(RiskFromPair, UnreadableValuesThrow) {
  const json base = counts(40, 12);
  auto set = [&](const char* where, json value) {
    json out = base;
    out[json::json_pointer(where)] = std::move(value);
    return out;
  };
  const json unreadable[] = {
      set("/volume", nullptr),
      set("/txns", nullptr),
      set("/txns/m5", nullptr),
      set("/txns", json::array()),
      set("/volume/m5", nullptr),
      set("/txns/m5/buys", nullptr),
      set("/txns/m5/sells", "abc"),
      set("/txns/m5/buys", "12.5"),  // text must hold a whole number
      set("/liquidity/usd", nullptr),
      set("/liquidity", "a lot"),
      // Not a market figure: booleans, infinities, NaN and negatives.
      set("/liquidity/usd", "inf"),
      set("/liquidity/usd", true),
      set("/liquidity/usd", -1),
      set("/volume/m5", "nan"),
      set("/volume/m5", "-Infinity"),
      set("/volume/m5", false),
      set("/txns/m5/buys", true),
      set("/txns/m5/sells", -3),
  };
  for (const auto& pair : unreadable) {
    EngineFixture fx;
    EXPECT_THROW(risk_from_pair(fx.engine().settings, ELITE, kMint, pair), std::exception) << pair.dump();
    EXPECT_NO_THROW(estimate_creator_score(pair));
    EXPECT_NO_THROW(estimate_bot_density(pair));
    EXPECT_NO_THROW(local_honeypot_heuristic(pair));
  }
}

TEST(Heuristics, Fallbacks) {
  EXPECT_EQ(estimate_creator_score(json{{"volume", {{"h24", "lots"}}}}), 50.0);
  EXPECT_EQ(estimate_bot_density(json{{"txns", nullptr}}), 0.0);
  EXPECT_FALSE(local_honeypot_heuristic(json{{"txns", {{"m5", {{"buys", nullptr}}}}}}));
}
}  // namespace
}  // namespace krv
