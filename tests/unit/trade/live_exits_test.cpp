// Exits decided where a price arrives: each update of a held token's curve or each of its
// trades prices the position and starts its exit at once, without asking any service.

#include "engine/trade/live_exits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "engine/solana/base58.h"
#include "engine/solana/bonding_curve.h"
#include "engine/solana/program_address.h"
#include "engine/solana/programs.h"
#include "engine/trade/positions.h"
#include "engine/trade/sell.h"
#include "engine/trade/trading_state.h"
#include "engine/trade/valuation.h"
#include "unit/trade/trade_harness.h"

namespace krv {
namespace {

using trade_testing::Harness;
using trade_testing::rows;
using unit::SeenRequest;

const std::string kMint = "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr";
const std::string kCreator = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";
constexpr std::uint64_t kVirtualTokens = 1'000'000'000'000'000;  // 1e9 tokens: a SOL of reserve is 1e-9 SOL a token

// The curve with `sol` SOL of virtual reserve against 1e9 virtual tokens.
solana::BondingCurve curve_at(double sol) {
  solana::BondingCurve c;
  c.virtual_token_reserves = kVirtualTokens;
  c.virtual_sol_reserves = static_cast<std::uint64_t>(sol * 1e9);
  return c;
}

// A dry-run engine holding kMint bought for 0.3 SOL on a curve at 30 SOL (3e-8 SOL a token:
// 1e7 tokens), with nothing asked of any service since.
struct Held {
  explicit Held(const std::function<void(Settings&)>& adjust = {}) : h(Settings{}, [&](Settings& s) {
    s.BUY_AMOUNT = 0.3;
    if (adjust) adjust(s);
  }) {
    h.serve_prices(&prices);
    // The node holds kMint's curve at `chain_sol` and no other account.
    h.rpc = [this](const nlohmann::json& r) {
      const std::string curve =
          solana::base58_encode(solana::bonding_curve_address(solana::public_key_from_base58(kMint)));
      nlohmann::json accounts = nlohmann::json::array();
      for (const auto& address : r.at("params").at(0))
        accounts.push_back(address == curve ? trade_testing::curve_account(curve_at(chain_sol)) : nlohmann::json(nullptr));
      return unit::rpc_result(r, unit::with_context(accounts, slot));
    };
    h.engine().trading.note_creator(kMint, kCreator);
    h.run(register_position(h.engine(), kMint));
    h.service.requests.clear();
    h.node.requests.clear();
    h.clear_log();
  }
  Engine& e() { return h.engine(); }
  // One update; a sale it starts runs to its end.
  void update(double sol) {
    on_curve_update(e(), kMint, curve_at(sol));
    h.drive([&] { return e().trading.selling.empty(); });
  }
  std::vector<std::string> sales() const {
    std::vector<std::string> out;
    for (const std::string& m : h.messages())
      if (m.rfind("[DRY-RUN SELL]", 0) == 0) out.push_back(m);
    return out;
  }

  // What selling `tokens` into `curve` brings, as the engine values a position: every fee out.
  std::uint64_t value_of(const solana::BondingCurve& curve, std::uint64_t tokens) {
    const SaleCosts costs = sale_costs(e().settings, true);
    return net_sale_value(curve, tokens, e().trading.fee_rates(curve), costs);
  }

  std::map<std::string, double> prices;
  double chain_sol = 30;  // the curve as the node reads it
  std::uint64_t slot = 0;
  Harness h;
};

// What the exits saw is journaled for a restart, without a write per update: the peak once
// it rose past the peak written by more than 1 % (a kill loses less than that), a flag once set.
TEST(LiveExits, ThePeakIsJournaledPastEachStepNotOnEveryUpdate) {
  Held held;
  const auto journaled = [&] {
    return rows(held.e().journal, "SELECT coalesce(peak_value, 0), off_curve FROM positions")[0];
  };
  const auto peak_now = [&] { return held.e().trading.positions.find(kMint)->peak_value; };
  held.update(40);
  const double written = peak_now();
  EXPECT_EQ(journaled()[0], std::to_string(std::llround(written * 1e9)));
  // Half a percent higher, twice: each under a step past what was written.
  held.update(40 * 1.005);
  EXPECT_EQ(journaled()[0], std::to_string(std::llround(written * 1e9)));
  held.update(40 * 1.0095);
  EXPECT_EQ(journaled()[0], std::to_string(std::llround(written * 1e9)));
  EXPECT_GT(peak_now(), written * 1.009);
  // Past the step: written at once.
  held.update(40 * 1.02);
  EXPECT_EQ(journaled()[0], std::to_string(std::llround(peak_now() * 1e9)));
  // A fall writes nothing; leaving the curve is written at once.
  held.update(30);
  EXPECT_EQ(journaled()[0], std::to_string(std::llround(peak_now() * 1e9)));
  EXPECT_EQ(journaled()[1], "0");
  on_migration(held.e(), kMint);
  EXPECT_EQ(journaled()[1], "1");
}

TEST(LiveExits, ACurveUpdateSellsAtOnceAtTheCurvesValueWithoutAskingAnyService) {
  Held t;
  ASSERT_TRUE(t.e().trading.positions.find(kMint));
  EXPECT_EQ(t.e().trading.positions.find(kMint)->tokens, 10'000'000'000'000u);

  // 11 SOL against 1e9 tokens: past the stop loss's 0.4 times the entry.
  on_curve_update(t.e(), kMint, curve_at(11));
  // Decided in the update's own call: the sale is under way before anything is awaited.
  EXPECT_TRUE(t.e().trading.selling.contains(kMint));
  t.h.drive([&] { return t.e().trading.selling.empty(); });

  EXPECT_EQ(t.sales(), std::vector<std::string>{
                           "[DRY-RUN SELL] 7GCihg | reason=SL | entry=0.00000003 | price=0.00000001 | x0.37"});
  EXPECT_FALSE(t.e().trading.positions.find(kMint));
  EXPECT_EQ(t.e().trading.stats.simulated_exits_sl, 1);
  // What selling the 1e7 tokens into that curve brings, every fee taken off.
  const std::uint64_t value = t.value_of(curve_at(11), 10'000'000'000'000u);
  EXPECT_EQ(rows(t.e().journal, "SELECT reason, sol_received, tokens, partial FROM sale_attempts"),
            (std::vector<std::vector<std::string>>{{"SL", std::to_string(value), "10000000000000", "0"}}));
  EXPECT_TRUE(t.h.service.requests.empty());
  EXPECT_TRUE(t.h.node.requests.empty());
}

struct UpdatesCase {
  const char* name;
  std::function<void(Settings&)> settings;
  std::vector<double> curve_sol;  // one update each
  int sold_at;                    // the update whose price starts the exit; -1 for none
  const char* reason;
};

void PrintTo(const UpdatesCase& c, std::ostream* os) { *os << c.name; }

class EachUpdate : public ::testing::TestWithParam<UpdatesCase> {};

// Entry 3e-8 SOL a token at 30 SOL; the cost 0.3 SOL. Values are the curve's, fees off:
// 48 SOL → 0.469, 45 → 0.440, 44 → 0.430, 38 → 0.372.
TEST_P(EachUpdate, DecidesOnThatUpdatesPriceAndValue) {
  const UpdatesCase& c = GetParam();
  Held t(c.settings);
  int sold_at = -1;
  for (std::size_t i = 0; i < c.curve_sol.size(); ++i) {
    t.update(c.curve_sol[i]);
    if (sold_at < 0 && !t.sales().empty()) sold_at = static_cast<int>(i);
  }
  EXPECT_EQ(sold_at, c.sold_at);
  if (c.sold_at >= 0) {
    ASSERT_EQ(t.sales().size(), 1u);
    EXPECT_NE(t.sales()[0].find("| reason=" + std::string(c.reason) + " |"), std::string::npos) << t.sales()[0];
  }
  EXPECT_TRUE(t.h.service.requests.empty());
}

INSTANTIATE_TEST_SUITE_P(
    LiveExits, EachUpdate,
    ::testing::Values(
        UpdatesCase{"TakeProfitOnTheUpdateThatCrosses", {}, {60, 104, 106}, 2, "TP"},
        UpdatesCase{"NothingBetweenTheLines", {}, {13, 20, 60, 104}, -1, ""},
        UpdatesCase{"TrailsOnceUpAndFallsBelowItsPeak",
                    [](Settings& s) {
                      s.TP = 1000;
                      s.TRAILING_STOP = 20;
                      s.TRAILING_ACTIVATION = 50;
                    },
                    {40, 48, 45, 38}, 3, "TRAIL"},
        UpdatesCase{"NoTrailBeforeItIsUpEnough",
                    [](Settings& s) {
                      s.TP = 1000;
                      s.TRAILING_STOP = 20;
                      s.TRAILING_ACTIVATION = 50;
                    },
                    {40, 44, 30, 35}, -1, ""},
        UpdatesCase{"PartialOnceAtItsGain",
                    [](Settings& s) {
                      s.TP = 1000;
                      s.PARTIAL_TP = 100;
                      s.PARTIAL_TP_FRACTION = 0.25;
                    },
                    {50, 61, 70, 80}, 1, "PARTIAL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LiveExits, APartialSaleKeepsTheRestWatchedAndItsRowsCountBoth) {
  Held t([](Settings& s) {
    s.TP = 250;
    s.PARTIAL_TP = 100;
    s.PARTIAL_TP_FRACTION = 0.25;
  });
  t.update(61);  // up 103 %: a quarter goes
  std::optional<Position> left = t.e().trading.positions.find(kMint);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->tokens, 7'500'000'000'000u);
  EXPECT_TRUE(left->partial_taken);
  EXPECT_DOUBLE_EQ(left->amount, 0.3 * 0.75);
  EXPECT_EQ(t.e().trading.stats.partial_exits, 1);

  t.update(110);  // the take profit sells what is left
  EXPECT_FALSE(t.e().trading.positions.find(kMint));
  EXPECT_EQ(rows(t.e().journal, "SELECT reason, tokens, partial, state FROM sale_attempts ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"PARTIAL", "2500000000000", "1", "confirmed"},
                                                   {"TP", "7500000000000", "0", "confirmed"}}));
  const auto received = rows(t.e().journal, "SELECT sol_received FROM sale_attempts ORDER BY id");
  const std::int64_t part = std::stoll(received[0][0]);
  const std::int64_t rest = std::stoll(received[1][0]);
  // The part is a quarter of what the whole would have brought then (within the curve's
  // slope); the rest what its tokens bring on the curve at the take profit.
  EXPECT_NEAR(part, t.value_of(curve_at(61), 2'500'000'000'000u), part * 0.01);
  EXPECT_EQ(rest, t.value_of(curve_at(110), 7'500'000'000'000u));
  EXPECT_EQ(rows(t.e().journal, "SELECT sol_out, profit FROM trade_profits"),
            (std::vector<std::vector<std::string>>{{std::to_string(part + rest), std::to_string(part + rest - 300'000'000)}}));
}

TEST(LiveExits, TheCreatorsSaleSellsOnceAndATradeSeenTwiceCountsOnce) {
  Held t([](Settings& s) { s.EXIT_ON_CREATOR_SELL = true; });
  auto trade = [&](std::string signature, std::string trader, bool sell, double sol) {
    on_trade(t.e(), TradeMessage{std::move(signature), kMint, std::move(trader), sell, 1e9, sol});
    t.h.drive([&] { return t.e().trading.selling.empty(); });
  };
  trade("sig-1", kCreator, false, 31);  // the creator buys: nothing
  trade("sig-2", "someone", true, 29);  // another sells: nothing
  EXPECT_TRUE(t.sales().empty());
  EXPECT_DOUBLE_EQ(*t.e().trading.positions.find(kMint)->last_price, 2.9e-8);
  // A trade seen before is passed over, whatever it now says.
  trade("sig-2", kCreator, true, 29);
  EXPECT_TRUE(t.sales().empty());

  trade("sig-3", kCreator, true, 28);
  ASSERT_EQ(t.sales().size(), 1u);
  EXPECT_NE(t.sales()[0].find("| reason=CREATOR |"), std::string::npos);
  EXPECT_EQ(t.e().trading.stats.creator_exits, 1);
  EXPECT_TRUE(t.h.service.requests.empty());
}

TEST(LiveExits, ACurveThatCompletedOrAMigrationHandsThePositionToThePasses) {
  for (const bool by_message : {false, true}) {
    SCOPED_TRACE(by_message ? "migrate message" : "complete curve");
    Held t;
    t.update(35);
    EXPECT_GT(t.e().trading.positions.find(kMint)->feed_at, 0);
    if (by_message) {
      on_migration(t.e(), kMint);
      EXPECT_EQ(t.h.messages().back(), "[FEED] 7GCihg migrated – priced by the passes");
    } else {
      solana::BondingCurve done = curve_at(85);
      done.complete = true;
      on_curve_update(t.e(), kMint, done);
      EXPECT_EQ(t.h.messages().back(), "[FEED] 7GCihg left its bonding curve – priced by the passes");
    }
    EXPECT_TRUE(t.e().trading.positions.find(kMint)->off_curve);
    // Its curve says nothing from now on: the passes price it, from Jupiter.
    t.update(5);
    EXPECT_TRUE(t.sales().empty());
    EXPECT_DOUBLE_EQ(*t.e().trading.positions.find(kMint)->last_price, 3.5e-8);
    t.prices[kMint] = 1e-9;  // USD, SOL at 1 USD
    t.h.run(check_positions_once(t.e()));
    ASSERT_EQ(t.sales().size(), 1u);
    EXPECT_NE(t.sales()[0].find("| reason=SL |"), std::string::npos);
  }
}

TEST(LiveExits, ThePassLeavesAFedPositionToItsFeedUntilItFallsSilentThenReadsItsCurve) {
  Held t;
  t.update(35);
  t.prices[kMint] = 1e-9;  // Jupiter's lagging index: far below the curve
  t.chain_sol = 11;        // the curve, past the stop loss
  t.h.clock.t += 9.9;
  t.h.run(check_positions_once(t.e()));
  EXPECT_TRUE(t.sales().empty());
  EXPECT_TRUE(t.h.node.requests.empty());  // nothing to price: the feed does

  t.h.clock.t += 0.1;  // ten seconds without an update: the pass reads the curve, not Jupiter
  t.h.run(check_positions_once(t.e()));
  ASSERT_EQ(t.sales().size(), 1u);
  EXPECT_NE(t.sales()[0].find("| reason=SL | entry=0.00000003 | price=0.00000001"), std::string::npos) << t.sales()[0];
  for (const SeenRequest& r : t.h.service.requests) EXPECT_EQ(r.target.find(kMint), std::string::npos) << r.target;
}

// The feed and the pass value the position alike, so their values meet in one trailing
// peak: a pass at the price the feed last saw is no fall from it.
TEST(LiveExits, TheFeedAndThePassValueAPositionAlike) {
  Held t([](Settings& s) {
    s.TP = 1000;
    s.TRAILING_STOP = 1;
  });
  t.update(35);
  const double fed = *t.e().trading.positions.find(kMint)->value;
  t.chain_sol = 35;
  t.prices[kMint] = 3.5e-8;  // Jupiter's price the same as the curve's
  t.h.clock.t += 10;
  t.h.run(check_positions_once(t.e()));
  EXPECT_DOUBLE_EQ(*t.e().trading.positions.find(kMint)->value, fed);
  t.update(35);
  EXPECT_TRUE(t.sales().empty());
  t.update(34.5);  // 1.4 % below: the trailing stop
  ASSERT_EQ(t.sales().size(), 1u);
  EXPECT_NE(t.sales()[0].find("| reason=TRAIL |"), std::string::npos);
}

// A state older than the one that priced the position never replaces it; a trade, which
// carries no slot, prices it only once no newer state has come for a while.
TEST(LiveExits, AnOlderStateNeverUndoesANewerOne) {
  Held t;
  auto trade = [&](std::string signature, double sol) {
    on_trade(t.e(), TradeMessage{std::move(signature), kMint, "someone", true, 1e9, sol});
    t.h.drive([&] { return t.e().trading.selling.empty(); });
  };
  on_curve_update(t.e(), kMint, curve_at(35), 1000);
  on_curve_update(t.e(), kMint, curve_at(11), 999);  // an older state, past the stop loss
  EXPECT_TRUE(t.sales().empty());
  EXPECT_DOUBLE_EQ(*t.e().trading.positions.find(kMint)->last_price, 3.5e-8);
  trade("late", 11);  // a trade the newer state already holds
  EXPECT_TRUE(t.sales().empty());
  EXPECT_DOUBLE_EQ(*t.e().trading.positions.find(kMint)->last_price, 3.5e-8);

  t.h.clock.t += 2;  // no state for a while: the trades price it again
  trade("fresh", 11);
  ASSERT_EQ(t.sales().size(), 1u);
  EXPECT_NE(t.sales()[0].find("| reason=SL |"), std::string::npos);
}

// A price that cannot be true decides no exit: said once, and the position waits for a
// sound one. Nor does one converted through a SOL price that cannot be true.
TEST(LiveExits, APriceThatCannotBeTrueDecidesNothing) {
  Held t;
  for (double price : {0.0, -1e-8, std::nan(""), std::numeric_limits<double>::infinity()})
    price_and_decide(t.e(), kMint, price, t.h.clock.t);
  EXPECT_TRUE(t.sales().empty());
  EXPECT_EQ(t.h.count("[PRICE] 7GCihg was priced at 0.0, which cannot be a price – its exits wait for a sound one"), 1u);
  EXPECT_EQ(t.h.messages().size(), 1u);

  // Off its curve, priced through SOL's price: Jupiter answers SOL at a token's 0.000012 USD.
  on_migration(t.e(), kMint);
  t.prices[std::string(solana::wrapped_sol_mint)] = 0.000012;
  // Through that SOL price 1e-8 USD would be 8e-4 SOL a token: a take profit many times over.
  t.prices[kMint] = 0.00000001;
  t.e().trading.sol_usd = 0;
  t.h.clock.t += 60;
  t.h.run(check_positions_once(t.e()));
  EXPECT_TRUE(t.sales().empty());
  EXPECT_EQ(t.h.count("[PRICE] Jupiter priced SOL at 1.2e-05 USD, outside 1 to 100,000 USD – not used; prices in SOL "
                      "wait for a sound one"),
            1u);
  EXPECT_EQ(t.e().trading.sol_usd, 0);
}

TEST(LiveExits, TheTimeLimitNeedsNoNewPrice) {
  Held t([](Settings& s) { s.MAX_HOLD_MINUTES = 5; });
  t.update(35);
  t.h.clock.t += 299;
  t.h.run(check_positions_once(t.e()));
  EXPECT_TRUE(t.sales().empty());
  t.h.clock.t += 1;
  t.h.run(check_positions_once(t.e()));
  ASSERT_EQ(t.sales().size(), 1u);
  EXPECT_NE(t.sales()[0].find("| reason=TIME |"), std::string::npos);
}

}  // namespace
}  // namespace krv
