// What trading writes to the journal at each step: a dry-run trade from buy to
// sale, a live buy that fails, a mint never bought twice, a sale ladder that gives
// up, and an entry price found after the buy.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/base/tasks.h"
#include "engine/solana/base58.h"
#include "engine/solana/program_address.h"
#include "engine/trade/buy.h"
#include "engine/trade/engine.h"
#include "engine/trade/journal.h"
#include "engine/trade/positions.h"
#include "engine/trade/risk_model.h"
#include "engine/trade/sell.h"
#include "engine/trade/trading_state.h"
#include "unit/solana/solana_fixtures.h"
#include "unit/support/fake_rpc.h"
#include "unit/trade/trade_harness.h"

namespace krv {
namespace {

using nlohmann::json;
using trade_testing::Answer;
using trade_testing::Harness;
using trade_testing::passing_risk;
using trade_testing::SeenRequest;
using unit::FakeRpcServer;
using unit::rpc_result;
using unit::with_context;
using trade_testing::rows;

const std::string kMint = "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr";

Settings live() {
  Settings s;
  s.DRY_RUN = false;
  s.jupiter_requests_per_second = Harness::kUnpaced;
  s.PRIVATE_KEY_STR = solana::testing::wallet_secret();
  return s;
}

// A node whose every answer is the wallet's associated token account holding 1000 of the mint asked for.
unit::RpcReply holding_1000_tokens(const json& request) {
  const std::string wallet = solana::testing::fixtures().at("keypair").at("public_key_base58").get<std::string>();
  const std::string mint = request.at("params").at(1).value("mint", kMint);
  const std::string address = solana::base58_encode(solana::associated_token_address(
      solana::public_key_from_base58(wallet), solana::public_key_from_base58(mint),
      solana::public_key_from_base58(solana::token_program_id)));
  json info = {{"mint", mint}, {"owner", wallet}, {"tokenAmount", {{"amount", "1000"}, {"decimals", 6}}}};
  json account = {{"pubkey", address}, {"account", {{"data", {{"parsed", {{"info", info}}}}}}}};
  return rpc_result(request, with_context(json::array({account})));
}

// Live settings on the harness's services and `node`.
Settings on_node(const Harness& h, const FakeRpcServer& node) {
  Settings s = h.on_service(live());
  s.RPC = node.url();
  return s;
}

// A position as a confirmed buy leaves it, in the journal and the book.
std::int64_t held_position(Engine& e, const std::string& mint, std::optional<double> entry, double now) {
  const std::int64_t buy = e.journal.record_buy_intent(mint, 250'000'000, now);
  const std::int64_t id = e.journal.confirm_buy_and_open_position(buy, entry, 250'000'000, "1000", now);
  e.trading.positions.put(mint, Position{entry, 0.25, now, id});
  return id;
}

TEST(JournalSteps, ADryRunTradeIsKeptFromBuyToSaleWithItsProfit) {
  Settings s;
  s.BUY_AMOUNT = 0.5;
  Harness h(s);
  std::map<std::string, double> prices{{kMint, 0.001}};
  h.serve_prices(&prices);
  Engine& e = h.engine();

  h.run(execute_buy(e, kMint, passing_risk()));
  h.run(execute_buy(e, kMint, passing_risk()));  // the stream may give a mint twice: held once
  EXPECT_EQ(e.trading.stats.dry_run_buys, 2);
  EXPECT_EQ(rows(e.journal, "SELECT mint, state, sol_spent, entry_price FROM positions"),
            (std::vector<std::vector<std::string>>{{kMint, "open", "500000000", "0.001"}}));

  prices[kMint] = 0.01;
  h.run(check_positions_once(e));

  EXPECT_TRUE(e.trading.positions.empty());
  EXPECT_EQ(rows(e.journal, "SELECT state, close_reason FROM positions"),
            (std::vector<std::vector<std::string>>{{"closed", "TP"}}));
  // Ten times the 0.5 SOL spent: priced by a pass, its value is the holding at the price,
  // less the sale's network fee through Jupiter (a signature and priority_fee_sol's 1,000,000).
  EXPECT_EQ(rows(e.journal, "SELECT reason, price, state, sol_received FROM sale_attempts"),
            (std::vector<std::vector<std::string>>{{"TP", "0.01", "confirmed", "4998995000"}}));
  EXPECT_EQ(e.journal.realised_profit(), 4'498'995'000);
}

TEST(JournalSteps, AFailedLiveBuyLeavesAFailedRowWithItsCauseAndNothingPending) {
  Harness h(live());
  h.service.handler = [](const SeenRequest&) { return Answer{500, "{\"error\":\"busy\"}"}; };

  h.run(execute_buy(h.engine(), kMint, passing_risk()));

  const auto m = h.messages();
  ASSERT_FALSE(m.empty());
  const std::string prefix = "[BUY] Error executing LIVE buy for " + kMint + ": ";
  ASSERT_EQ(m[0].rfind(prefix, 0), 0u) << m[0];
  EXPECT_EQ(rows(h.engine().journal, "SELECT mint, sol_amount, state, cause FROM buys"),
            (std::vector<std::vector<std::string>>{{kMint, "250000000", "failed", m[0].substr(prefix.size())}}));
  EXPECT_TRUE(h.engine().journal.pending_buys().empty());
  EXPECT_TRUE(h.engine().journal.open_positions().empty());
}

TEST(JournalSteps, ALiveMintHeldOrStillBeingBoughtIsNotBoughtAgain) {
  Harness h(live());
  Engine& e = h.engine();
  held_position(e, kMint, 0.001, h.clock.t);
  const std::string other = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";
  e.journal.record_buy_intent(other, 250'000'000, h.clock.t);  // left pending by a stop

  h.run(execute_buy(e, kMint, passing_risk()));
  h.run(execute_buy(e, other, passing_risk()));

  EXPECT_EQ(h.messages(), (std::vector<std::string>{
                              "[BUY] 7GCihg is already held or being bought – not buying again",
                              "[BUY] 9xQeWv is already held or being bought – not buying again",
                          }));
  EXPECT_TRUE(h.service.requests.empty());
  EXPECT_EQ(e.trading.stats.live_buys, 0);
}

TEST(JournalSteps, ASaleLadderThatGivesUpLeavesEveryAttemptAndTheOpenPosition) {
  Settings s = live();
  s.SALE_RESEND_SECONDS = 0.01;  // an attempt that cannot be made waits this long for the next
  Harness h(s);
  FakeRpcServer node(h.io, holding_1000_tokens);
  h.start(on_node(h, node), h.clock);
  h.service.handler = [](const SeenRequest&) { return Answer{503, "down"}; };
  Engine& e = h.engine();
  const std::int64_t id = held_position(e, kMint, 0.001, h.clock.t);
  // An earlier run had tried once already.
  e.journal.sale_settled(e.journal.record_sale_intent(id, 1, "SL", 0.0005, 200, h.clock.t), TxFailure::Expired,
                         "its blockhash expired before it landed", h.clock.t);
  e.journal.reopen_position(id, h.clock.t);

  h.run(execute_sell(e, kMint, "SL", 0.0004));

  // Numbered on from the earlier run, each with its slippage (a stop loss's exit slippage
  // every time) and cause; none pending.
  const auto attempts = rows(e.journal, "SELECT attempt, reason, slippage_bps, state FROM sale_attempts ORDER BY id");
  std::vector<std::vector<std::string>> expected{{"1", "SL", "200", "expired"}};
  for (int attempt = 2; attempt <= 11; ++attempt) expected.push_back({std::to_string(attempt), "SL", "5000", "failed"});
  EXPECT_EQ(attempts, expected);
  EXPECT_TRUE(e.journal.pending_sales().empty());
  EXPECT_EQ(rows(e.journal, "SELECT state FROM positions"), (std::vector<std::vector<std::string>>{{"open"}}));
  EXPECT_TRUE(e.trading.positions.find(kMint));
}

TEST(JournalSteps, AnEntryPriceFoundAfterTheBuyIsKeptAndTriggersNothingYet) {
  Settings s;
  s.DRY_RUN = false;  // no key: a triggered sale stops at once
  Harness h(s);
  std::map<std::string, double> prices{{kMint, 0.002}};
  h.serve_prices(&prices);
  Engine& e = h.engine();
  held_position(e, kMint, std::nullopt, h.clock.t);

  h.run(check_positions_once(e));

  EXPECT_EQ(h.messages(), std::vector<std::string>{"[POS] Entry price for 7GCihg found: 0.00200000"});
  EXPECT_EQ(e.trading.positions.find(kMint)->entry_price, 0.002);
  EXPECT_EQ(rows(e.journal, "SELECT entry_price FROM positions"), (std::vector<std::vector<std::string>>{{"0.002"}}));

  prices[kMint] = 0.0001;  // the next pass judges against that entry
  h.run(check_positions_once(e));
  EXPECT_EQ(e.trading.stats.simulated_exits_sl, 1);
}

// One sale's slow ladder holds back neither the next pass nor another position's
// sale; a trigger for a mint being sold is ignored; a stop leaves each attempt in
// the journal for the next start to settle.
TEST(JournalSteps, LiveSalesRunSideBySideAndAStopLeavesThemForTheNextStart) {
  Harness h(live());
  FakeRpcServer node(h.io, holding_1000_tokens);
  h.start(on_node(h, node), h.clock);
  Engine& e = h.engine();
  const std::string other = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";
  held_position(e, kMint, 1.0, h.clock.t);
  held_position(e, other, 1.0, h.clock.t);
  // Both cross their stop loss; the quote service holds every answer back for a minute.
  h.service.handler = [&](const SeenRequest& r) {
    if (r.target.rfind("/price", 0) == 0)
      return Answer{200, R"({")" + kMint + R"(":{"usdPrice":0.1},")" + other +
                             R"(":{"usdPrice":0.2},"So11111111111111111111111111111111111111112":{"usdPrice":1}})"};
    return Answer{503, "busy", std::chrono::seconds(60)};
  };

  h.run(check_positions_once(e));
  h.drive([&] { return h.count("[SELL] Attempt 1/10 | Slippage 50.0% | Priority fee 0.001 SOL") == 2; });
  EXPECT_EQ(e.trading.selling, (std::set<std::string>{kMint, other}));

  h.run(check_positions_once(e));  // the next pass runs while both wait, and starts nothing twice
  EXPECT_EQ(e.trading.stats.simulated_exits_sl, 2);
  EXPECT_EQ(h.count("[SELL] Attempting LIVE SELL for 7GCihg via Jupiter..."), 1u);

  e.tasks.cancel_all();
  h.drive([&] { return e.tasks.running() == 0; });
  EXPECT_TRUE(e.trading.selling.empty());
  EXPECT_EQ(e.journal.pending_sales().size(), 2u);  // interrupted, to be settled at the next start
  EXPECT_EQ(e.trading.positions.size(), 2u);
}

}  // namespace
}  // namespace krv
