// The second landing route as the trade code sees it: when a trade tips and where to, and
// the books: a tip is SOL that left the wallet in the trade's transaction, so a buy's cost
// holds it and a sale's proceeds are net of it, as the chain's balances say.

#include "engine/trade/landing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "engine/base/settings.h"
#include "engine/solana/base58.h"
#include "engine/solana/programs.h"
#include "engine/trade/engine.h"
#include "engine/trade/fills.h"
#include "unit/solana/solana_fixtures.h"
#include "unit/support/engine_fixture.h"
#include "unit/support/fake_rpc.h"

namespace krv {
namespace {

using nlohmann::json;
using unit::FakeRpcServer;
using unit::rpc_result;
using unit::run_to_end;

using solana::testing::wallet_address;
using solana::testing::wallet_secret;

class LandingTest : public ::testing::Test, public unit::EngineFixture {
 protected:
  LandingTest() : EngineFixture(no_engine) {}
};

TEST_F(LandingTest, ATradeTipsOnlyWithABlockEngineAndATipAndThenToAPublishedAccount) {
  struct Case {
    const char* name;
    std::string url;
    double tip_sol;
    std::uint64_t lamports;  // 0: no tip
  };
  const Case cases[] = {
      {"off", "", 0.0001, 0},
      {"a block engine without a tip", "http://127.0.0.1:9", 0, 0},
      {"on", "http://127.0.0.1:9", 0.0001, 100'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.JITO_URL = c.url;
    s.JITO_TIP = c.tip_sol;
    Engine& e = start(s);
    EXPECT_EQ(e.block_engine != nullptr, !c.url.empty()) << "built once at start when jito_url is set";
    EXPECT_EQ(route_tip_lamports(e.settings), c.lamports);
    if (c.lamports == 0) {
      EXPECT_FALSE(trade_tip(e).has_value());
      continue;
    }
    // Spread over the published accounts, never another.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
      const std::optional<Tip> tip = trade_tip(e);
      ASSERT_TRUE(tip);
      EXPECT_EQ(tip->lamports, c.lamports);
      const std::string account = solana::base58_encode(tip->account);
      EXPECT_TRUE(std::find(solana::jito_tip_accounts.begin(), solana::jito_tip_accounts.end(), account) !=
                  solana::jito_tip_accounts.end())
          << account;
      seen.insert(account);
    }
    EXPECT_GT(seen.size(), 1u);
    stop();
  }
}

// A confirmed transaction as the node gives it: the wallet's lamports before and after, its
// tokens of `mint` before and after, and the fee.
json landed(const std::string& mint, std::int64_t before, std::int64_t after, const char* tokens_before,
            const char* tokens_after, std::uint64_t fee) {
  auto balance = [&](const char* amount) {
    return json::array({{{"accountIndex", 1},
                         {"mint", mint},
                         {"owner", wallet_address()},
                         {"uiTokenAmount", {{"amount", amount}, {"decimals", 6}}}}});
  };
  json meta = {{"err", nullptr},
               {"fee", fee},
               {"preBalances", {before, 0, 0}},
               {"postBalances", {after, 2'039'280, 100'000}},
               {"preTokenBalances", std::string(tokens_before) == "0" ? json::array() : balance(tokens_before)},
               {"postTokenBalances", std::string(tokens_after) == "0" ? json::array() : balance(tokens_after)}};
  const std::string tip_account(solana::jito_tip_accounts[1]);
  return {{"slot", 9},
          {"meta", meta},
          {"transaction",
           {{"signatures", {"Sig"}}, {"message", {{"accountKeys", {wallet_address(), "TokenAccount111", tip_account}}}}}}};
}

TEST_F(LandingTest, TheBooksCountTheTipInABuysCostAndOutOfASalesProceeds) {
  const std::string mint = solana::base58_encode(solana::public_key_from_base58(std::string(solana::pump_program_id)));
  const std::int64_t start_lamports = 5'000'000'000;
  const std::int64_t tip = 100'000, fee = 5'000 + 50'000, rent = 2'039'280;
  // The buy: 0.25 SOL to the curve, the token account's rent, the fee and the tip left the wallet.
  const std::int64_t after_buy = start_lamports - 250'000'000 - rent - fee - tip;
  // The sale: 0.3 SOL from the curve, less the fee and the tip.
  const std::int64_t after_sale = after_buy + 300'000'000 - fee - tip;
  json answer;
  FakeRpcServer node(io, [&](const json& req) { return rpc_result(req, answer); });
  Settings s;
  s.RPC = node.url();
  s.DRY_RUN = false;
  s.PRIVATE_KEY_STR = wallet_secret();
  Engine& e = start(s);

  answer = landed(mint, start_lamports, after_buy, "0", "1000000", fee);
  const std::optional<BuyFill> buy = run_to_end(io, read_buy_fill(e, "SigBuy", mint));
  ASSERT_TRUE(buy);
  EXPECT_EQ(buy->sol_spent, 250'000'000 + rent + fee + tip);
  EXPECT_EQ(buy->cost(), 250'000'000 + fee + tip) << "the position's cost holds the tip";

  answer = landed(mint, after_buy, after_sale, "1000000", "0", fee);
  const std::optional<SaleFill> sale = run_to_end(io, read_sale_fill(e, "SigSale"));
  ASSERT_TRUE(sale);
  EXPECT_EQ(sale->sol_received, 300'000'000 - tip) << "what the sale brought, before its fee, is net of the tip";
  EXPECT_EQ(sale->fee, fee);
  stop();
}

}  // namespace
}  // namespace krv
