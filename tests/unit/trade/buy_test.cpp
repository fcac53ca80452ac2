// Buys: the two gates, the dry-run buy with its bookkeeping, one buy at a time,
// and the live path's failures, which leave nothing behind.

#include "engine/trade/buy.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/solana/base58.h"
#include "engine/solana/base64.h"
#include "engine/solana/program_address.h"
#include "engine/trade/risk_model.h"
#include "engine/trade/trading_state.h"
#include "unit/solana/solana_fixtures.h"
#include "unit/trade/trade_harness.h"

namespace krv {
namespace {

using trade_testing::Answer;
using trade_testing::Harness;
using trade_testing::passing_risk;
using trade_testing::SeenRequest;

const std::string kMint = "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr";
const std::string kOther = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";

const std::string kSol = "So11111111111111111111111111111111111111112";

// Every mint at `price` USD, and SOL at 1 USD, so that a price in SOL shows as it is.
void serve_price(Harness& h, double price, std::chrono::milliseconds delay = {}) {
  h.service.handler = [=](const SeenRequest& r) {
    auto at = r.target.find("ids=");
    std::string mint = r.target.substr(at + 4);
    const double usd = mint == kSol ? 1.0 : price;
    return Answer{200, "{\"" + mint + "\":{\"usdPrice\":" + std::to_string(usd) + "}}", delay};
  };
}

TEST(BuyGates, OutsideTheWindowOnlyTheSessionLine) {
  Settings s;
  s.SESSION_START_HOUR_UTC = 9;
  s.SESSION_END_HOUR_UTC = 17;
  Harness h(s);
  h.clock.set_utc(17, 0, 0);
  // A stale entry would be trimmed if the limit were consulted.
  h.engine().trading.trade_timestamps.push_back(h.clock.t - 7200);

  h.run(execute_buy(h.engine(), kMint, passing_risk()));

  EXPECT_EQ(h.messages(), std::vector<std::string>{"[SESSION] Outside trading window (09–17 UTC) – not buying 7GCihg"});
  EXPECT_EQ(h.engine().trading.trade_timestamps.size(), 1u);
  EXPECT_EQ(h.engine().trading.stats.dry_run_buys, 0);
  EXPECT_TRUE(h.service.requests.empty());
}

TEST(BuyGates, AtTheHourlyLimitOnlyTheLimitLine) {
  Settings s;
  s.MAX_TRADES_PER_HOUR = 2;
  Harness h(s);
  h.engine().trading.trade_timestamps = {h.clock.t - 3600, h.clock.t - 10};

  h.run(execute_buy(h.engine(), kMint, passing_risk()));

  EXPECT_EQ(h.messages(), std::vector<std::string>{"[LIMIT] Max trades/hour reached – not buying 7GCihg"});
  EXPECT_EQ(h.engine().trading.trade_timestamps.size(), 2u);
  EXPECT_EQ(h.engine().trading.stats.dry_run_buys, 0);
  EXPECT_TRUE(h.engine().trading.positions.empty());
}

TEST(DryRunBuy, CountsRecordsAndFilesThePosition) {
  Settings s;
  s.BUY_AMOUNT = 1;
  Harness h(s);
  serve_price(h, 0.5);

  h.run(execute_buy(h.engine(), kMint, passing_risk()));

  EXPECT_EQ(h.messages(), (std::vector<std::string>{
                              "[DRY-RUN BUY] 7GCihg | Amount: 1.0 SOL | Conf 62.0 | Liq $9,000 | Vol5m $20,000",
                              "[TG-OFF] 🟡 DRY RUN BUY 7GCihg | 1.0 SOL\nConf 62.0\nLiq $9,000 | Vol5m $20,000",
                              "[POS] Tracking position 7GCihg | entry 0.50000000 | amount 1.0 SOL",
                          }));
  EXPECT_EQ(h.engine().trading.stats.dry_run_buys, 1);
  EXPECT_EQ(h.engine().trading.stats.live_buys, 0);
  EXPECT_EQ(h.engine().trading.trade_timestamps, std::deque<double>{h.clock.t});
  ASSERT_TRUE(h.engine().trading.positions.find(kMint));
  // The token is not on a curve the node knows: its entry is Jupiter's price, in SOL.
  ASSERT_EQ(h.service.requests.size(), 2u);
  EXPECT_EQ(h.service.requests[0].target, "/price?ids=" + kSol);
  EXPECT_EQ(h.service.requests[1].target, "/price?ids=" + kMint);
  ASSERT_EQ(h.node.requests.size(), 1u);
  EXPECT_EQ(h.node.requests[0]["method"], "getMultipleAccounts");
}

// On its curve, the simulated buy enters at the curve's price and holds the tokens
// that price gives for the amount, in the book and in the journal.
TEST(DryRunBuy, EntersAtTheCurvesPriceWithTheTokensItBrings) {
  Settings s;
  s.BUY_AMOUNT = 0.3;
  Harness h(s);
  serve_price(h, 0.5);
  solana::BondingCurve curve;
  curve.virtual_token_reserves = 1'000'000'000'000'000;  // 1e9 tokens
  curve.virtual_sol_reserves = 30'000'000'000;             // 30 SOL: 3e-8 SOL a token
  h.rpc = [&](const nlohmann::json& r) {
    return unit::rpc_result(r, unit::with_context(nlohmann::json::array({trade_testing::curve_account(curve)})));
  };

  h.run(execute_buy(h.engine(), kMint, passing_risk()));

  EXPECT_EQ(h.messages().back(), "[POS] Tracking position 7GCihg | entry 0.00000003 | amount 0.3 SOL");
  const std::optional<Position> p = h.engine().trading.positions.find(kMint);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(*p->entry_price, 3e-8);
  EXPECT_EQ(p->tokens, 10'000'000'000'000u);  // 1e7 tokens, raw
  EXPECT_EQ(trade_testing::rows(h.engine().journal, "SELECT tokens_received FROM positions"),
            (std::vector<std::vector<std::string>>{{"10000000000000"}}));
  // The SOL price is asked for the records; the mint's price is not.
  ASSERT_EQ(h.service.requests.size(), 1u);
  EXPECT_EQ(h.service.requests[0].target, "/price?ids=" + kSol);
  const std::string curve_address =
      solana::base58_encode(solana::bonding_curve_address(solana::public_key_from_base58(kMint)));
  EXPECT_EQ(h.node.requests.at(0)["params"][0], nlohmann::json::array({curve_address}));
}

TEST(DryRunBuy, AFullBookStillCountsTheBuy) {
  Settings s;
  s.MAX_OPEN_POSITIONS = 1;
  Harness h(s);
  h.engine().trading.positions.put(kOther, Position{1, 0.25, 0});

  h.run(execute_buy(h.engine(), kMint, passing_risk()));

  EXPECT_EQ(h.messages().back(), "[POS] Max open positions reached (1) – not tracking 7GCihg.");
  EXPECT_EQ(h.engine().trading.stats.dry_run_buys, 1);
  EXPECT_EQ(h.engine().trading.trade_timestamps.size(), 1u);
}

// Two tokens reach the buy together while the entry price is slow to come: the
// second buy waits until the first is filed, so the cap of one holds.
TEST(DryRunBuy, BuysRunOneAtATime) {
  Settings s;
  s.MAX_OPEN_POSITIONS = 1;
  Harness h(s);
  serve_price(h, 0.5, std::chrono::milliseconds(200));
  int done = 0;
  auto finished = [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    ++done;
  };
  boost::asio::co_spawn(h.io, execute_buy(h.engine(), kMint, passing_risk()), finished);
  boost::asio::co_spawn(h.io, execute_buy(h.engine(), kOther, passing_risk()), finished);
  h.drive([&] { return done == 2; });

  EXPECT_EQ(h.engine().trading.positions.size(), 1u);
  EXPECT_TRUE(h.engine().trading.positions.find(kMint));
  auto m = h.messages();
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[2], "[POS] Tracking position 7GCihg | entry 0.50000000 | amount 0.25 SOL");
  EXPECT_EQ(m[3].rfind("[DRY-RUN BUY] 9xQeWv", 0), 0u);
  EXPECT_EQ(m[5], "[POS] Max open positions reached (1) – not tracking 9xQeWv.");
  EXPECT_EQ(h.engine().trading.stats.dry_run_buys, 2);
  EXPECT_FALSE(h.engine().trading.buy_lock.locked());
}

struct LiveFailure {
  const char* name;
  std::function<Answer()> trade;  // the trade service's answer, made when the test runs
  bool dead_service;
  bool cosigner_key;  // a key that is not among the transaction's signers
};

// How ctest's listing shows the case, instead of its bytes.
void PrintTo(const LiveFailure& c, std::ostream* os) { *os << c.name; }

class LiveBuyFailure : public ::testing::TestWithParam<LiveFailure> {};

TEST_P(LiveBuyFailure, WritesTheErrorAndLeavesNothingBehind) {
  const LiveFailure c = GetParam();
  const auto& keys = solana::testing::fixtures().at("keypair");
  Settings s;
  s.DRY_RUN = false;
  s.PRIVATE_KEY_STR = keys.at(c.cosigner_key ? "cosigner_secret_base58" : "secret_base58").get<std::string>();
  Harness h(s, [&](Settings& t) {
    if (c.dead_service) t.endpoints.pump_api = "http://127.0.0.1:9";
  });
  const Answer trade = c.dead_service ? Answer{} : c.trade();
  h.service.handler = [&](const SeenRequest&) { return trade; };

  h.run(execute_buy(h.engine(), kMint, passing_risk()));

  auto m = h.messages();
  ASSERT_EQ(m.size(), 2u);
  const std::string prefix = "[BUY] Error executing LIVE buy for " + kMint + ": ";
  ASSERT_EQ(m[0].rfind(prefix, 0), 0u) << m[0];
  EXPECT_EQ(m[1], "[TG-OFF] ❌ BUY ERROR 7GCihg: " + m[0].substr(prefix.size()));
  EXPECT_EQ(h.engine().trading.stats.live_buys, 0);
  EXPECT_TRUE(h.engine().trading.trade_timestamps.empty());
  EXPECT_TRUE(h.engine().trading.positions.empty());
  // The key never appears in a record.
  EXPECT_EQ(m[0].find(s.PRIVATE_KEY_STR), std::string::npos);
  if (!c.dead_service) {
    ASSERT_EQ(h.service.requests.size(), 1u);
    EXPECT_EQ(h.service.requests[0].target, "/api/trade-local");
    EXPECT_EQ(h.service.requests[0].body,
              "{\"publicKey\":\"" + keys.at(c.cosigner_key ? "cosigner_public_key_base58" : "public_key_base58").get<std::string>() +
                  "\",\"action\":\"buy\",\"mint\":\"" + kMint +
                  "\",\"amount\":0.25,\"denominatedInSol\":\"true\",\"slippage\":15,\"priorityFee\":0.001,\"pool\":\"auto\"}");
  }
}

std::string unsigned_fixture() {
  auto b = solana::base64_decode(
      solana::testing::transaction_fixture("v0_with_lookups").at("unsigned_base64").get<std::string>());
  return std::string(b.begin(), b.end());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LiveBuyFailure,
    ::testing::Values(
        LiveFailure{"Status500", [] { return Answer{500, "{\"error\":\"busy\"}"}; }, false, false},
        LiveFailure{"Status400", [] { return Answer{400, "Bad Request"}; }, false, false},
        LiveFailure{"NotATransaction", [] { return Answer{200, "{\"signature\":\"abc\"}"}; }, false, false},
        LiveFailure{"NoConnection", {}, true, false},
        LiveFailure{"WalletNotASigner", [] { return Answer{200, unsigned_fixture()}; }, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LiveBuy, AFullBookSendsNothing) {
  Settings s;
  s.DRY_RUN = false;
  s.PRIVATE_KEY_STR = solana::testing::wallet_secret();
  s.MAX_OPEN_POSITIONS = 1;
  Harness h(s);
  h.engine().trading.positions.put(kOther, Position{1, 0.25, 0});

  h.run(execute_buy(h.engine(), kMint, passing_risk()));

  EXPECT_EQ(h.messages(), std::vector<std::string>{"[LIMIT] Max open positions reached (1) – not buying 7GCihg"});
  EXPECT_TRUE(h.service.requests.empty());
  EXPECT_EQ(h.engine().trading.stats.live_buys, 0);
  EXPECT_TRUE(h.engine().trading.trade_timestamps.empty());
  EXPECT_FALSE(h.engine().trading.positions.find(kMint));
}

// What the gates see is the book as it stands when the lock is taken: a buy in flight
// holds its place, a mint being bought is not bought again, and a token that waited too
// long behind other buys is not bought on what its assessment saw.
TEST(LiveBuy, TheGatesCountBuysInFlightAndRefuseAStaleAssessment) {
  Settings s;
  s.DRY_RUN = false;
  s.PRIVATE_KEY_STR = solana::testing::wallet_secret();
  s.MAX_OPEN_POSITIONS = 2;
  Harness h(s);
  TradingState& trading = h.engine().trading;
  trading.positions.put(kOther, Position{1, 0.25, 0});
  trading.buying.insert("BuyInFlight1111111111111111111111111111111");
  h.run(execute_buy(h.engine(), kMint, passing_risk()));

  trading.buying = {kMint};
  trading.positions.erase(kOther);
  h.run(execute_buy(h.engine(), kMint, passing_risk()));

  trading.buying.clear();
  TokenRisk stale = passing_risk();
  stale.assessed_at = h.clock.t - 5.5;
  h.run(execute_buy(h.engine(), kMint, stale));

  EXPECT_EQ(h.messages(), (std::vector<std::string>{
                              "[LIMIT] Max open positions reached (2) – not buying 7GCihg",
                              "[BUY] 7GCihg is already held or being bought – not buying again",
                              "[BUY] 7GCihg waited 5.5 s behind other buys; its assessment is too old to buy on – not buying",
                          }));
  EXPECT_TRUE(h.service.requests.empty());
  EXPECT_TRUE(trading.trade_timestamps.empty());
  EXPECT_TRUE(h.engine().journal.pending_buys().empty());
}

TEST(LiveBuy, AMissingKeyFailsBeforeAnyRequest) {
  Settings s;
  s.DRY_RUN = false;
  Harness h(s);
  h.run(execute_buy(h.engine(), kMint, passing_risk()));
  auto m = h.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].rfind("[BUY] Error executing LIVE buy for " + kMint + ": ", 0), 0u);
  EXPECT_TRUE(h.service.requests.empty());
  EXPECT_EQ(h.engine().trading.stats.live_buys, 0);
}

}  // namespace
}  // namespace krv
