// The replay's decisions: the engine's filters, gates and exit rules on recorded prices,
// fills on the recorded curve after the delay, the fees, and what it cannot price.

#include "engine/replay/simulation.h"

#include "engine/trade/trade_bounds.h"

#include <gtest/gtest.h>

#include "tests/unit/replay/replay_fixture.h"

namespace krv::replay {
namespace {

using namespace testing;
using ojson = nlohmann::ordered_json;

// One token bought at 1e-7 SOL a token: up to 2.5e-7 (+150 %) over a minute, then down to 3e-8 (-70 %).
RecordedMarket rise_then_fall() {
  RecordedMarket m;
  m.candidates.push_back(candidate("Up", kStart));
  m.prices["Up"] = {curve_at(kStart, 1e-7),       curve_at(kStart + 10, 1.5e-7), curve_at(kStart + 30, 2.1e-7),
                    curve_at(kStart + 60, 2.5e-7), curve_at(kStart + 90, 1e-7),   curve_at(kStart + 120, 3e-8)};
  m.last_at = kStart + 600;
  return m;
}

ReplayResult replay(const RecordedMarket& m, const ojson& changes, double latency = 0) {
  return simulate(m, settings_with(changes), ELITE, ReplayOptions{latency});
}

TEST(Replay, SellsAtTheFirstRecordedPriceAnExitRuleTakes) {
  struct Case {
    const char* name;
    ojson changes;
    std::string reason;
    double exit_price;
  };
  const RecordedMarket m = rise_then_fall();
  for (const Case& c : {
           Case{"take profit", {{"take_profit_percent", 100}, {"stop_loss_percent", 60}}, "TP", 2.1e-7},
           Case{"stop loss", {{"take_profit_percent", 500}, {"stop_loss_percent", 50}}, "SL", 3e-8},
           Case{"trailing", {{"take_profit_percent", 500}, {"trailing_stop_percent", 30}, {"trailing_activation_percent", 50}}, "TRAIL", 1e-7},
           Case{"time", {{"take_profit_percent", 500}, {"max_hold_minutes", 1.25}}, "TIME", 2.5e-7},
       }) {
    const ReplayResult r = replay(m, c.changes);
    ASSERT_EQ(r.trades.size(), 1u) << c.name;
    const SimulatedTrade& t = r.trades[0];
    ASSERT_EQ(t.sales.size(), 1u) << c.name;
    EXPECT_EQ(t.sales[0].reason, c.reason) << c.name;
    EXPECT_DOUBLE_EQ(t.sales[0].price, c.exit_price) << c.name;
    EXPECT_DOUBLE_EQ(t.entry_price, 1e-7) << c.name;  // a dry run's entry: the curve's price
    EXPECT_FALSE(t.open) << c.name;
  }
}

// A recorded curve at `v_sol` lamports against 1e9 tokens, its real tokens what the
// virtual ones imply, and a creator: as the replay reads a recorded state.
solana::BondingCurve recorded_curve(std::uint64_t v_sol) {
  solana::BondingCurve c{1'000'000'000'000'000, v_sol, 1'000'000'000'000'000 - 279'900'000'000'000};
  c.creator = solana::PublicKey{1};
  return c;
}

// The curve's published rates: 0.95 % to the protocol, 0.30 % to the creator.
const solana::CurveFeeRates kPublished{95, 30};

TEST(Replay, PaysTheCurveTheServiceAndTheNetworkOnBothSides) {
  const ReplayResult r = replay(rise_then_fall(), {{"take_profit_percent", 100}, {"buy_amount_sol", 1}, {"priority_fee_sol", 0.001}});
  ASSERT_EQ(r.trades.size(), 1u);
  const SimulatedTrade& t = r.trades[0];
  const double fee = 0.000005 + 0.001;
  // The buy goes through the trade service, which takes 0.5 % beside it.
  EXPECT_DOUBLE_EQ(t.cost, 1 + 0.005 + fee);
  const std::uint64_t tokens = solana::curve_buy_tokens(recorded_curve(100'000'000'000), 1'000'000'000, kPublished);
  EXPECT_EQ(t.tokens, tokens);
  // Sold into the curve at 2.1e-7 (through Jupiter: no service fee): its formula, its fee, the network's.
  const double proceeds =
      static_cast<double>(solana::curve_sell_value(recorded_curve(210'000'000'000), tokens, kPublished)) / 1e9 - fee;
  EXPECT_NEAR(t.sales[0].proceeds, proceeds, 1e-9);
  EXPECT_NEAR(t.profit(), proceeds - 1.005 - fee, 1e-9);

  // Sold through the trade service, the sale pays its 0.5 % too.
  const ReplayResult on_curve = replay(rise_then_fall(), {{"take_profit_percent", 100}, {"buy_amount_sol", 1},
                                                          {"priority_fee_sol", 0.001}, {"sell_route", "auto"}});
  ASSERT_EQ(on_curve.trades.size(), 1u);
  const std::uint64_t value = solana::curve_sell_value(recorded_curve(210'000'000'000), tokens, kPublished);
  EXPECT_NEAR(on_curve.trades[0].sales[0].proceeds, static_cast<double>(value - service_fee_on(value)) / 1e9 - fee, 1e-9);
}

TEST(Replay, FillsOnTheStateTheDelayLandsIn) {
  const RecordedMarket m = rise_then_fall();
  const ReplayResult r = replay(m, {{"take_profit_percent", 100}, {"dry_run", false}}, 12);
  ASSERT_EQ(r.trades.size(), 1u);
  const SimulatedTrade& t = r.trades[0];
  EXPECT_DOUBLE_EQ(t.bought_at, kStart + 12);
  // Bought on the 1.5e-7 state: a live entry is what a token cost, fees and impact included.
  const double tokens = static_cast<double>(solana::curve_buy_tokens(recorded_curve(150'000'000'000), 250'000'000, kPublished)) / 1e6;
  EXPECT_DOUBLE_EQ(t.entry_price, t.cost / tokens);
  EXPECT_DOUBLE_EQ(t.cost, 0.25 * 1.005 + network_fee_sol(settings_with({})));
  // The take profit is decided at 3e-7 or above: never reached; the stop loss holds at 60 %.
  EXPECT_EQ(t.sales[0].reason, "SL");
  EXPECT_DOUBLE_EQ(t.sales[0].at, kStart + 120 + 12);
}

TEST(Replay, FiltersAndGatesDecideWhatIsBought) {
  RecordedMarket m;
  // Four candidates a minute apart, each rising 10 % after a minute and then quiet.
  for (int i = 0; i < 4; ++i) {
    const std::string mint = "M" + std::to_string(i);
    const double at = kStart + 60.0 * i;
    m.candidates.push_back(candidate(mint, at, /*freeze_rejected=*/i == 3));
    m.prices[mint] = {curve_at(at, 1e-7), curve_at(at + 90, 1.1e-7)};
  }
  m.last_at = kStart + 3600;
  auto bought = [&](const ojson& changes) {
    std::vector<std::string> mints;
    for (const SimulatedTrade& t : replay(m, changes).trades) mints.push_back(t.mint);
    return mints;
  };
  using Mints = std::vector<std::string>;
  // A freeze authority is never bought, at any minimum confidence.
  EXPECT_EQ(bought({}), (Mints{"M0", "M1", "M2"}));
  EXPECT_EQ(bought({{"min_confidence_score", 100}}), Mints{});
  EXPECT_EQ(bought({{"min_liquidity_usd", 30'000}}), Mints{});
  // One position at a time (the book is full while M0 is held), then the hourly limit.
  const Settings one = settings_with({{"max_open_positions", 1}});
  ASSERT_EQ(one.MAX_OPEN_POSITIONS, 1);
  EXPECT_EQ(bought({{"max_open_positions", 1}}), Mints{"M0"});  // held to the end: TP 250 % never comes
  EXPECT_EQ(bought({{"max_open_positions", 1}, {"take_profit_percent", 5}}), (Mints{"M0", "M2"}));
  const Settings hourly = settings_with({{"max_trades_per_hour", 1}});
  EXPECT_EQ(bought({{"max_trades_per_hour", 1}}).size(), static_cast<std::size_t>(hourly.MAX_TRADES_PER_HOUR));
  // The window counts in the recording's UTC hours: 12:00 is outside 13–20.
  EXPECT_EQ(bought({{"session_start_hour_utc", 13}, {"session_end_hour_utc", 20}}), Mints{});
}

TEST(Replay, NamesWhatItCannotPriceAndValuesWhatIsStillHeld) {
  RecordedMarket m;
  m.candidates.push_back(candidate("NoPrice", kStart));
  m.candidates.push_back(candidate("Late", kStart + 1));
  m.candidates.push_back(candidate("Held", kStart + 2));
  m.prices["Late"] = {curve_at(kStart + 60, 1e-7)};  // first seen long after the decision
  m.prices["Held"] = {curve_at(kStart + 2, 1e-7), curve_at(kStart + 30, 1.2e-7)};
  m.last_at = kStart + 600;
  const ReplayResult r = replay(m, {});
  EXPECT_EQ(r.unpriced, (std::vector<std::string>{"NoPrice", "Late"}));
  ASSERT_EQ(r.trades.size(), 1u);
  const SimulatedTrade& held = r.trades[0];
  EXPECT_TRUE(held.open);
  EXPECT_TRUE(held.sales.empty());
  EXPECT_NEAR(held.last_value,
              static_cast<double>(solana::curve_sell_value(recorded_curve(120'000'000'000), held.tokens, kPublished)) / 1e9 -
                  0.001005,
              1e-9);
}

TEST(Replay, TakesAPartOnceThenSellsTheRest) {
  const ReplayResult r =
      replay(rise_then_fall(), {{"partial_take_profit_percent", 40}, {"partial_take_profit_fraction", 0.5}, {"stop_loss_percent", 40}});
  ASSERT_EQ(r.trades.size(), 1u);
  const SimulatedTrade& t = r.trades[0];
  ASSERT_EQ(t.sales.size(), 2u);
  EXPECT_EQ(t.sales[0].reason, "PARTIAL");
  EXPECT_DOUBLE_EQ(t.sales[0].price, 1.5e-7);
  EXPECT_EQ(t.sales[1].reason, "SL");
  EXPECT_DOUBLE_EQ(t.sales[1].price, 3e-8);
}

TEST(Replay, LeavesTheCurveWhenItCompletesAndSellsOnTheCreatorsSale) {
  RecordedMarket m = rise_then_fall();
  PricePoint complete = curve_at(kStart + 20, 1.6e-7);
  complete.complete = true;
  m.prices["Up"].insert(m.prices["Up"].begin() + 2, complete);
  // Curve states after completion no longer price it: no take profit at 2.1e-7 or 2.5e-7.
  EXPECT_TRUE(replay(m, {{"take_profit_percent", 100}}).trades[0].open);
  m.creator_sales["Up"] = {kStart - 5, kStart + 5, kStart + 15};  // one before the buy does not count
  const ReplayResult r = replay(m, {{"exit_on_creator_sell", true}});
  ASSERT_EQ(r.trades[0].sales.size(), 1u);
  EXPECT_EQ(r.trades[0].sales[0].reason, "CREATOR");
  EXPECT_DOUBLE_EQ(r.trades[0].sales[0].at, kStart + 5);
}

}  // namespace
}  // namespace krv::replay
