// Positions: registration with its cap, the monitor's pass at the exact exit
// levels, and the statistics line, with dry-run sales and a clock the test sets.

#include "engine/trade/positions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/trade/live_exits.h"
#include "engine/trade/position_book.h"
#include "engine/trade/sell.h"
#include "engine/trade/trading_state.h"
#include "unit/trade/trade_harness.h"

namespace krv {
namespace {

using trade_testing::Answer;
using trade_testing::Harness;
using trade_testing::SeenRequest;

// Mints of the length of real ones; the records show their first six characters.
std::string mint_of(int i) {
  std::string m = "Mint" + std::to_string(i);
  return m + std::string(44 - m.size(), 'x');
}

Settings book_of(std::int64_t cap) {
  Settings s;
  s.MAX_OPEN_POSITIONS = cap;
  return s;
}

std::size_t price_requests(const Harness& h) { return h.service.requests.size(); }

TEST(RegisterPosition, FilesAtThePriceUntilTheBookIsFull) {
  Harness h(book_of(10));
  std::map<std::string, double> prices;
  h.serve_prices(&prices);
  for (int i = 0; i < 11; ++i) prices[mint_of(i)] = 0.0001 * (i + 1);

  for (int i = 0; i < 10; ++i) h.run(register_position(h.engine(), mint_of(i)));
  ASSERT_EQ(h.engine().trading.positions.size(), 10u);
  auto first = h.engine().trading.positions.find(mint_of(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->entry_price, 0.0001);
  EXPECT_EQ(first->amount, 0.25);
  EXPECT_EQ(first->created_at, h.clock.t);
  EXPECT_EQ(h.messages().front(), "[POS] Tracking position Mint0x | entry 0.00010000 | amount 0.25 SOL");

  // The eleventh, and a mint already tracked, are declined without a price request.
  const auto asked = price_requests(h);
  h.run(register_position(h.engine(), mint_of(10)));
  h.run(register_position(h.engine(), mint_of(3)));
  EXPECT_EQ(price_requests(h), asked);
  EXPECT_EQ(h.count("[POS] Max open positions reached (10) – not tracking Mint10."), 1u);
  EXPECT_EQ(h.count("[POS] Max open positions reached (10) – not tracking Mint3x."), 1u);
  EXPECT_FALSE(h.engine().trading.positions.find(mint_of(10)));
  EXPECT_EQ(h.engine().trading.positions.find(mint_of(3))->entry_price, 0.0004);
}

// Watched first: a token with no price is held all the same, its first price to be its entry.
TEST(RegisterPosition, ReplacesARecordInItsPlaceAndWatchesOneWithoutAPrice) {
  Settings s = book_of(3);
  s.BUY_AMOUNT = 1;
  Harness h(s);
  std::map<std::string, double> prices{{mint_of(1), 2.0}, {mint_of(2), 3.0}};
  h.serve_prices(&prices);
  h.run(register_position(h.engine(), mint_of(1)));
  h.run(register_position(h.engine(), mint_of(2)));
  prices[mint_of(1)] = 5.0;
  h.clock.t += 30;
  h.run(register_position(h.engine(), mint_of(1)));
  h.run(register_position(h.engine(), mint_of(9)));  // no price

  auto book = h.engine().trading.positions.snapshot();
  ASSERT_EQ(book.size(), 3u);
  EXPECT_EQ(book[0].first, mint_of(1));
  EXPECT_EQ(book[0].second.entry_price, 5.0);
  EXPECT_EQ(book[0].second.created_at, h.clock.t);
  EXPECT_EQ(book[1].first, mint_of(2));
  EXPECT_EQ(book[2].first, mint_of(9));
  EXPECT_FALSE(book[2].second.entry_price);
  EXPECT_EQ(h.messages(), (std::vector<std::string>{
                              "[POS] Tracking position Mint1x | entry 2.00000000 | amount 1.0 SOL",
                              "[POS] Tracking position Mint2x | entry 3.00000000 | amount 1.0 SOL",
                              "[POS] Tracking position Mint1x | entry 5.00000000 | amount 1.0 SOL",
                              "[PRICE] Failed to fetch price for " + mint_of(9) + ": no price in the answer",
                              "[POS] No entry price for Mint9x yet – watched; its first price becomes its entry.",
                              "[POS] Tracking position Mint9x | no entry price yet | amount 1.0 SOL",
                          }));

  // Its first price on the feed is its entry; held past its time, it is sold by time.
  price_and_decide(h.engine(), mint_of(9), 4.0, h.clock.t);
  EXPECT_EQ(h.engine().trading.positions.find(mint_of(9))->entry_price, 4.0);
  EXPECT_EQ(h.count("[POS] Entry price for Mint9x found: 4.00000000"), 1u);
}

// A position with no entry and no price at all still leaves at its time.
TEST(ExitMonitor, APositionWithoutAnEntryLeavesAtItsTime) {
  Settings s = book_of(3);
  s.MAX_HOLD_MINUTES = 10;
  Harness h(s);
  std::map<std::string, double> prices;
  h.serve_prices(&prices);
  Position unpriced;
  unpriced.amount = 0.25;
  unpriced.created_at = h.clock.t;
  h.engine().trading.positions.put(mint_of(5), unpriced);
  h.clock.t += 599;
  h.run(check_positions_once(h.engine()));
  EXPECT_TRUE(h.engine().trading.positions.find(mint_of(5)));
  h.clock.t += 1;
  h.run(check_positions_once(h.engine()));
  EXPECT_FALSE(h.engine().trading.positions.find(mint_of(5)));
  EXPECT_EQ(h.count("[DRY-RUN SELL] Mint5x | reason=TIME | entry=0.00000000 | price=0.00000000 | x1.00"), 1u);
}

struct LevelCase {
  const char* name;
  double tp, sl, entry, price;
  const char* exit;  // "TP", "SL" or ""
};

// How ctest's listing shows the case, instead of its bytes.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class ExitLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(ExitLevels, TriggerAtOrBeyondTheLevel) {
  const LevelCase c = GetParam();
  Settings s;
  s.TP = c.tp;
  s.SL = c.sl;
  Harness h(s);
  std::map<std::string, double> prices{{mint_of(1), c.price}};
  h.serve_prices(&prices);
  h.engine().trading.positions.put(mint_of(1), Position{c.entry, 0.25, h.clock.t});

  h.run(check_positions_once(h.engine()));

  const std::string exit = c.exit;
  EXPECT_EQ(h.engine().trading.stats.simulated_exits_tp, exit == "TP" ? 1 : 0);
  EXPECT_EQ(h.engine().trading.stats.simulated_exits_sl, exit == "SL" ? 1 : 0);
  EXPECT_EQ(h.engine().trading.positions.empty(), !exit.empty());
  if (!exit.empty()) {
    auto sells = h.messages();
    ASSERT_EQ(sells.size(), 2u);
    EXPECT_EQ(sells[0].rfind("[DRY-RUN SELL] Mint1x | reason=" + exit + " | ", 0), 0u) << sells[0];
  }
}

// Exactly at a level, a unit in the last place short of it (which a price that came
// through SOL's price can be: still the level), and truly short of it.
const double kEntry = 0.00012345;
INSTANTIATE_TEST_SUITE_P(
    Levels, ExitLevels,
    ::testing::Values(
        LevelCase{"TpExactly", 250, 60, 1.0, 3.5, "TP"},
        LevelCase{"TpAnUlpShort", 250, 60, 1.0, std::nextafter(3.5, 0.0), "TP"},
        LevelCase{"TpJustBelow", 250, 60, 1.0, 3.5 * (1 - 1e-9), ""},
        LevelCase{"SlExactly", 250, 60, 1.0, 0.4, "SL"},
        LevelCase{"SlAnUlpAbove", 250, 60, 1.0, std::nextafter(0.4, 1.0), "SL"},
        LevelCase{"SlJustAbove", 250, 60, 1.0, 0.4 * (1 + 1e-9), ""},
        LevelCase{"TpExactlyOddEntry", 250, 60, kEntry, kEntry * (1 + 250.0 / 100), "TP"},
        LevelCase{"TpBelowOddEntry", 250, 60, kEntry, kEntry * (1 + 250.0 / 100) * (1 - 1e-9), ""},
        LevelCase{"SlExactlyOddEntry", 100, 25, kEntry, kEntry * (1 - 25.0 / 100), "SL"},
        LevelCase{"SlAboveOddEntry", 100, 25, kEntry, kEntry * (1 - 25.0 / 100) * (1 + 1e-9), ""},
        LevelCase{"Between", 250, 60, 1.0, 2.0, ""},
        // Both tests hold (take profit at most minus the stop loss): take profit wins.
        LevelCase{"BothHoldTpFirst", -70, -50, 1.0, 1.0, "TP"},
        // An entry of 0 makes every price a take profit.
        LevelCase{"ZeroEntry", 250, 60, 0.0, 0.5, "TP"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExitMonitor, OnePriceRequestForTheWholeBookThenDexScreenerForWhatJupiterLeftOut) {
  Harness h;
  std::map<std::string, double> prices{{mint_of(1), 4.0}, {mint_of(3), 0.1}, {mint_of(4), 1.0}};
  h.serve_prices(&prices);
  for (int i : {1, 2, 3, 4}) h.engine().trading.positions.put(mint_of(i), Position{1.0, 0.25, h.clock.t});

  h.run(check_positions_once(h.engine()));

  std::vector<std::string> asked;
  for (const auto& r : h.service.requests) asked.push_back(r.target);
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "/price?ids=" + mint_of(1) + "," + mint_of(2) + "," + mint_of(3) + "," + mint_of(4) +
                           ",So11111111111111111111111111111111111111112",  // SOL's price rides along
                       "/latest/dex/tokens/" + mint_of(2),
                   }));
  EXPECT_EQ(h.engine().trading.stats.simulated_exits_tp, 1);
  EXPECT_EQ(h.engine().trading.stats.simulated_exits_sl, 1);
  auto left = h.engine().trading.positions.snapshot();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].first, mint_of(2));
  EXPECT_EQ(left[1].first, mint_of(4));
  EXPECT_EQ(h.messages(), (std::vector<std::string>{
                              "[DRY-RUN SELL] Mint1x | reason=TP | entry=1.00000000 | price=4.00000000 | x4.00",
                              "[TG-OFF] 🟡 DRY-RUN SELL Mint1x (TP)\nEntry: 1.00000000\nNow: 4.00000000 (x4.00)",
                              "[DRY-RUN SELL] Mint3x | reason=SL | entry=1.00000000 | price=0.10000000 | x0.10",
                              "[TG-OFF] 🟡 DRY-RUN SELL Mint3x (SL)\nEntry: 1.00000000\nNow: 0.10000000 (x0.10)",
                          }));
}

// Readers of the journal (the panel) see what each held position was last priced at.
TEST(ExitMonitor, EachPassWritesTheLastPricesToTheJournal) {
  Harness h;
  std::map<std::string, double> prices{{mint_of(1), 1.0}, {mint_of(2), 1.0}};
  h.serve_prices(&prices);
  for (int i : {1, 2}) h.run(register_position(h.engine(), mint_of(i)));
  prices[mint_of(1)] = 1.25;
  prices.erase(mint_of(2));  // unpriced this pass: keeps what it had

  h.clock.t += 8;
  h.run(check_positions_once(h.engine()));

  auto& db = h.engine().journal.database();
  EXPECT_EQ(db.query_int64("SELECT count(*) FROM positions WHERE mint = '" + mint_of(1) +
                           "' AND last_price = 1.25 AND last_price_at = " + std::to_string(h.clock.t)),
            1);
  EXPECT_EQ(db.query_int64("SELECT count(*) FROM positions WHERE mint = '" + mint_of(2) + "' AND last_price IS NULL"),
            1);
}

// DexScreener's pair price in SOL stands in for Jupiter's, through the batcher.
TEST(ExitMonitor, APairPriceFromDexScreenerTriggersAnExitJupiterCannotPrice) {
  Harness h;
  h.service.handler = [](const SeenRequest& r) {
    if (r.target.rfind("/latest/dex/tokens/", 0) != 0)  // Jupiter prices SOL alone
      return Answer{200, R"({"So11111111111111111111111111111111111111112":{"usdPrice":1.0}})"};
    std::string pairs;
    for (int i : {1, 2}) {
      pairs += std::string(pairs.empty() ? "" : ",") + R"({"chainId":"solana","baseToken":{"address":")" + mint_of(i) +
               R"("},"quoteToken":{"address":"So11111111111111111111111111111111111111112"},"priceNative":")" +
               (i == 1 ? "0.3" : "1.1") + R"(","priceUsd":"50","liquidity":{"usd":9000}})";
    }
    return Answer{200, R"({"schemaVersion":"1.0.0","pairs":[)" + pairs + "]}"};
  };
  for (int i : {1, 2}) h.engine().trading.positions.put(mint_of(i), Position{1.0, 0.25, h.clock.t});

  h.run(check_positions_once(h.engine()));

  std::string looked_up;
  for (const auto& r : h.service.requests)
    if (r.target.rfind("/latest/dex/tokens/", 0) == 0) looked_up += r.target.substr(19) + ",";
  EXPECT_NE(looked_up.find(mint_of(1)), std::string::npos);
  EXPECT_NE(looked_up.find(mint_of(2)), std::string::npos);
  EXPECT_EQ(h.engine().trading.stats.simulated_exits_sl, 1);
  EXPECT_FALSE(h.engine().trading.positions.find(mint_of(1)));
  EXPECT_TRUE(h.engine().trading.positions.find(mint_of(2)));
}

// A price that is no price (here `true`, once read as $1.00) never triggers an exit;
// it is said once, DexScreener prices the position instead, and it is said again only
// after a usable price came between.
TEST(ExitMonitor, AnUnusableJupiterPriceIsSaidOnceAndDexScreenerPricesThePosition) {
  Harness h;
  std::string jupiter_price = "true";
  h.service.handler = [&](const SeenRequest& r) {
    if (r.target.rfind("/latest/dex/tokens/", 0) == 0)
      return Answer{200, R"({"schemaVersion":"1.0.0","pairs":[{"chainId":"solana","baseToken":{"address":")" +
                             mint_of(1) + R"("},"quoteToken":{"address":"So11111111111111111111111111111111111111112"},)"
                             R"("priceNative":"0.0011","priceUsd":"0.2","liquidity":{"usd":9000}}]})"};
    return Answer{200, R"({")" + mint_of(1) + R"(":{"usdPrice":)" + jupiter_price +
                           R"(},"So11111111111111111111111111111111111111112":{"usdPrice":1.0}})"};
  };
  h.engine().trading.positions.put(mint_of(1), Position{0.001, 0.25, h.clock.t});
  const std::string said = "[PRICE] Unusable Jupiter price for " + mint_of(1) +
                           ": usdPrice cannot be read as a market figure: true – asking DexScreener";

  for (int pass = 0; pass < 3; ++pass) h.run(check_positions_once(h.engine()));
  EXPECT_EQ(h.count(said), 1u);
  EXPECT_EQ(h.engine().trading.positions.find(mint_of(1))->last_price, 0.0011);
  EXPECT_EQ(h.engine().trading.stats.simulated_exits_tp, 0);

  jupiter_price = "0.00105";
  h.run(check_positions_once(h.engine()));
  jupiter_price = "true";
  h.run(check_positions_once(h.engine()));
  EXPECT_EQ(h.count(said), 2u);
  EXPECT_TRUE(h.engine().trading.positions.find(mint_of(1)));
}

TEST(ExitMonitor, AsksForAtMostFiftyIdsARequest) {
  Harness h;
  std::map<std::string, double> prices;
  for (int i = 1; i <= 120; ++i) {
    prices[mint_of(i)] = 1.0;
    h.engine().trading.positions.put(mint_of(i), Position{1.0, 0.25, h.clock.t});
  }
  h.serve_prices(&prices);

  h.run(check_positions_once(h.engine()));

  std::vector<std::size_t> ids;
  for (const auto& r : h.service.requests) ids.push_back(std::count(r.target.begin(), r.target.end(), ',') + 1);
  EXPECT_EQ(ids, (std::vector<std::size_t>{50, 50, 21}));  // the last with SOL's
}

TEST(ExitMonitor, AMinuteWithoutAnyPriceIsReportedOnceUntilAPriceComesBack) {
  Harness h;
  std::map<std::string, double> prices;
  h.serve_prices(&prices);
  Engine& e = h.engine();
  e.trading.positions.put(mint_of(1), Position{1.0, 0.25, h.clock.t});
  const std::string warning = "[PRICE] No price for Mint1x from Jupiter or DexScreener for a minute – its exits wait";
  const double start = h.clock.t;

  for (double at : {59.9, 60.0, 68.0, 120.0}) {
    h.clock.t = start + at;
    h.run(check_positions_once(e));
  }
  EXPECT_EQ(h.count(warning), 1u);
  EXPECT_EQ(h.count("[TG-OFF] ⚠️ NO PRICE Mint1x for a minute: take profit and stop loss wait for one"), 1u);

  prices[mint_of(1)] = 1.0;  // priced again: the next silent minute is reported again
  h.clock.t = start + 128;
  h.run(check_positions_once(e));
  prices.clear();
  h.clock.t = start + 187;
  h.run(check_positions_once(e));
  EXPECT_EQ(h.count(warning), 1u);
  h.clock.t = start + 188;
  h.run(check_positions_once(e));
  EXPECT_EQ(h.count(warning), 2u);
}

TEST(ExitMonitor, StatisticsLineComesStrictlyAfterSixtySeconds) {
  Harness h;
  std::map<std::string, double> prices{{mint_of(1), 10.0}, {mint_of(2), 1.0}};
  h.serve_prices(&prices);
  Engine& e = h.engine();
  const double loaded = e.trading.LAST_STATS_PRINT;
  e.trading.stats = SessionStats{7, 6, 5, 4, 3, 0, 0};

  h.clock.t = loaded + 60;  // exactly 60 s: not yet, and an empty book asks for no price
  h.run(check_positions_once(e));
  EXPECT_TRUE(h.messages().empty());
  EXPECT_TRUE(h.service.requests.empty());

  e.trading.positions.put(mint_of(1), Position{1.0, 0.25, h.clock.t});
  e.trading.positions.put(mint_of(2), Position{1.0, 0.25, h.clock.t});
  h.clock.t = loaded + 60.25;
  h.run(check_positions_once(e));
  // Counted after this pass's sale.
  EXPECT_EQ(h.messages().back(),
            "[STATS] Seen=7 | DexOK=6 | Passed=5 | DRY_BUYS=4 | LIVE_BUYS=3 | TP_Exits=1 | SL_Exits=0 | OpenPos=1");
  EXPECT_EQ(e.trading.LAST_STATS_PRINT, loaded + 60.25);

  const auto lines = h.messages().size();
  h.clock.t = loaded + 120.25;  // 60 s after the last line
  h.run(check_positions_once(e));
  EXPECT_EQ(h.messages().size(), lines);
  h.clock.t = loaded + 120.5;
  h.run(check_positions_once(e));
  EXPECT_EQ(h.messages().size(), lines + 1);
}

TEST(ExitMonitor, AFailedLiveSaleKeepsThePositionAndTriggersAgain) {
  Settings s;
  s.DRY_RUN = false;  // and no private key
  Harness h(s);
  std::map<std::string, double> prices{{mint_of(1), 0.3}};
  h.serve_prices(&prices);
  h.engine().trading.positions.put(mint_of(1), Position{1.0, 0.25, h.clock.t});

  h.run(check_positions_once(h.engine()));
  h.run(check_positions_once(h.engine()));

  EXPECT_EQ(h.engine().trading.stats.simulated_exits_sl, 2);
  EXPECT_EQ(h.engine().trading.positions.size(), 1u);
  const std::vector<std::string> one_sale{
      "[SELL] Attempting LIVE SELL for Mint1x via Jupiter...",
      "[SELL] No private key configured! Cannot sell.",
      "[TG-OFF] 🔴 SELL FAILED Mint1x: No Private Key",
  };
  std::vector<std::string> both = one_sale;
  both.insert(both.end(), one_sale.begin(), one_sale.end());
  EXPECT_EQ(h.messages(), both);
}

TEST(Sell, DryRunWithAZeroEntryShowsMultipleOneAndAMissingRecordDoesNothing) {
  Harness h;
  h.engine().trading.positions.put(mint_of(1), Position{0.0, 0.25, h.clock.t});
  h.run(execute_sell(h.engine(), mint_of(1), "TP", 0.5));
  h.run(execute_sell(h.engine(), mint_of(1), "TP", 0.5));
  EXPECT_TRUE(h.engine().trading.positions.empty());
  EXPECT_EQ(h.messages(), (std::vector<std::string>{
                              "[DRY-RUN SELL] Mint1x | reason=TP | entry=0.00000000 | price=0.50000000 | x1.00",
                              "[TG-OFF] 🟡 DRY-RUN SELL Mint1x (TP)\nEntry: 0.00000000\nNow: 0.50000000 (x1.00)",
                          }));
}

}  // namespace
}  // namespace krv
