// What a transaction's own limits let the chain do, against what the user allowed: the
// trade instruction's arguments, the SOL paid out beside it, and the instructions of a
// trading program that are no trade.

#include "engine/trade/trade_bounds.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/solana/base58.h"
#include "engine/solana/instructions.h"
#include "engine/solana/programs.h"
#include "unit/support/trade_instructions.h"

namespace krv {
namespace {

using solana::Instruction;
using solana::PublicKey;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

const PublicKey kWallet = solana::public_key_from_base58("B8UwBUUnKwCyKuGMbFKWaG7exYdDk2ozZrPg72NyVbfj");
const PublicKey kMint = unit::labelled_key(3);
const PublicKey kAttacker = unit::labelled_key(9);
const PublicKey kSold = unit::associated(kWallet, kMint);
const PublicKey kWrapped = unit::wrapped_sol_account(kWallet);
const PublicKey kSolMint = solana::public_key_from_base58(solana::wrapped_sol_mint);

std::optional<std::string> refusal_of(std::vector<Instruction> instructions, const TradeCheck& check) {
  const solana::Transaction tx = solana::build_transaction(kWallet, unit::labelled_key(7), instructions);
  const std::vector<solana::MessageAccount> accounts = solana::message_accounts(tx, {});
  return trade_terms_refusal(tx, accounts, check);
}

// A 0.25 SOL buy at 15 % slippage that must bring 1,000,000 raw tokens, with the service's fee.
TradeCheck buy_check() {
  TradeCheck c;
  c.side = TradeSide::Buy;
  c.wallet = solana::base58_encode(kWallet);
  c.mint = solana::base58_encode(kMint);
  c.buy_lamports = 250'000'000;
  c.most_buy_cost = most_buy_cost(c.buy_lamports, 15);
  c.most_service_fee = service_fee_on(c.most_buy_cost);
  c.least_tokens = 1'000'000;
  return c;
}

// A sale of exactly 5,000,000 raw tokens that must bring 0.1 SOL.
TradeCheck sale_check() {
  TradeCheck c = buy_check();
  c.side = TradeSide::Sale;
  c.sold_account = solana::base58_encode(kSold);
  c.tokens_sold = 5'000'000;
  c.min_out_lamports = 100'000'000;
  c.most_service_fee = 600'000;
  return c;
}

TradeCheck jupiter_check() {
  TradeCheck c = sale_check();
  c.most_service_fee = 0;
  c.quote = CheckedQuote{5'000'000, 110'000'000, 200};
  c.min_out_lamports = 107'800'000;  // the quote's out less 2 %
  return c;
}

TEST(TradeBounds, TheBoundsComeFromTheSettings) {
  EXPECT_EQ(most_buy_cost(250'000'000, 15), 287'500'000u);
  EXPECT_EQ(most_buy_cost(250'000'000, 0), 250'000'000u);
  EXPECT_EQ(most_buy_cost(kMax, 15), kMax);
  EXPECT_EQ(less_bps(1'000'000, 1500), 850'000u);
  EXPECT_EQ(less_bps(kMax, 0), kMax);
  EXPECT_EQ(less_bps(5, 10'000), 0u);
  EXPECT_EQ(service_fee_on(250'000'000), 1'250'000u);
  EXPECT_EQ(service_fee_on(199), 1u);  // rounded up, as a fee is
  EXPECT_EQ(bps_of_percent(15), 1500u);
  EXPECT_EQ(bps_of_percent(250), 10'000u);
  EXPECT_EQ(bps_of_percent(-1), 0u);
}

struct Case {
  const char* name;
  std::function<std::vector<Instruction>()> instructions;
  TradeCheck check;
  std::optional<std::string> refusal;
};

TEST(TradeBounds, ABuyIsHeldToItsCostAndItsLeastTokens) {
  const std::uint64_t bound = 287'500'000;
  const std::vector<Case> cases = {
      {"its amount at the slippage asked, with the service's fee",
       [&] {
         return std::vector{unit::pump_buy(kWallet, kMint, 1'100'000, bound),
                            unit::transfer(kWallet, kAttacker, service_fee_on(bound))};
       },
       buy_check(), std::nullopt},
      {"the exact-SOL form",
       [&] {
         return std::vector{unit::pump_trade(unit::kPumpBuyExactSolIn, kWallet, kMint, kSold, 250'000'000, 1'000'000)};
       },
       buy_check(), std::nullopt},
      {"SOL wrapped into the wallet's own account is no payment",
       [&] {
         return std::vector{unit::transfer(kWallet, kWrapped, 300'000'000), unit::pump_buy(kWallet, kMint, 1'100'000, bound)};
       },
       buy_check(), std::nullopt},
      {"no bound on its cost", [&] { return std::vector{unit::pump_buy(kWallet, kMint, 1'100'000, kMax)}; }, buy_check(),
       "the transaction lets the pump program's buy cost up to 18446744073.7096 SOL, more than the 0.2875 SOL "
       "buy_amount_sol and buy_slippage_percent allow; not signed"},
      {"one lamport over", [&] { return std::vector{unit::pump_buy(kWallet, kMint, 1'100'000, bound + 1)}; }, buy_check(),
       "the transaction lets the pump program's buy cost up to 0.2875 SOL, more than the 0.2875 SOL buy_amount_sol "
       "and buy_slippage_percent allow; not signed"},
      {"spends more than the bound, exact in",
       [&] {
         return std::vector{unit::pump_trade(unit::kPumpBuyExactSolIn, kWallet, kMint, kSold, bound + 1, 1'000'000)};
       },
       buy_check(),
       "the transaction lets the pump program's buy_exact_sol_in cost up to 0.2875 SOL, more than the 0.2875 SOL "
       "buy_amount_sol and buy_slippage_percent allow; not signed"},
      {"fewer tokens than the least", [&] { return std::vector{unit::pump_buy(kWallet, kMint, 999'999, bound)}; },
       buy_check(),
       "the transaction holds the pump program's buy to 999999 raw tokens, fewer than the 1000000 the amount buys on "
       "the curve now less the slippage; not signed"},
      {"the tokens to another account",
       [&] { return std::vector{unit::pump_trade(unit::kPumpBuy, kWallet, kMint, kAttacker, 1'100'000, bound)}; },
       buy_check(),
       "the transaction makes the pump program's buy with a token account that is not the one this trade uses; not "
       "signed"},
      {"another token", [&] { return std::vector{unit::pump_buy(kWallet, kAttacker, 1'100'000, bound)}; }, buy_check(),
       "the transaction makes the pump program's buy of another token than " + solana::base58_encode(kMint) +
           "; not signed"},
      {"a sale where a buy was asked",
       [&] { return std::vector{unit::pump_sell(kWallet, kMint, kSold, 5'000'000, 1)}; }, buy_check(),
       "the transaction sells with the pump program's sell where a buy was asked; not signed"},
      {"a fee above the service's",
       [&] {
         return std::vector{unit::pump_buy(kWallet, kMint, 1'100'000, bound),
                            unit::transfer(kWallet, kAttacker, service_fee_on(bound) * 10)};
       },
       buy_check(),
       "the transaction pays 0.0144 SOL to others beside the trade, more than the trade service's fee of at most "
       "0.0014 SOL; not signed"},
      {"two buys",
       [&] {
         return std::vector{unit::pump_buy(kWallet, kMint, 1'100'000, bound), unit::pump_buy(kWallet, kMint, 1'100'000, bound)};
       },
       buy_check(), "the transaction makes more than one trade; not signed"},
      {"no trade at all", [&] { return std::vector{unit::transfer(kWallet, kAttacker, 1)}; }, buy_check(),
       "the transaction makes no trade of a program a trade goes through; not signed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of(c.instructions(), c.check), c.refusal);
  }
}

TEST(TradeBounds, ASaleSellsExactlyWhatWasAskedForAtLeastItsFloor) {
  const std::vector<Case> cases = {
      {"the amount at its floor", [&] { return std::vector{unit::pump_sell(kWallet, kMint, kSold, 5'000'000, 100'000'000)}; },
       sale_check(), std::nullopt},
      {"no minimum", [&] { return std::vector{unit::pump_sell(kWallet, kMint, kSold, 5'000'000, 0)}; }, sale_check(),
       "the transaction lets the pump program's sell bring as little as 0.0000 SOL, below the floor of 0.1000 SOL; not "
       "signed"},
      {"one lamport below the floor",
       [&] { return std::vector{unit::pump_sell(kWallet, kMint, kSold, 5'000'000, 99'999'999)}; }, sale_check(),
       "the transaction lets the pump program's sell bring as little as 0.1000 SOL, below the floor of 0.1000 SOL; not "
       "signed"},
      {"one raw unit more", [&] { return std::vector{unit::pump_sell(kWallet, kMint, kSold, 5'000'001, 100'000'000)}; },
       sale_check(), "the transaction sells 5000001 raw tokens with the pump program's sell, not the 5000000 asked; not signed"},
      {"one raw unit less", [&] { return std::vector{unit::pump_sell(kWallet, kMint, kSold, 4'999'999, 100'000'000)}; },
       sale_check(), "the transaction sells 4999999 raw tokens with the pump program's sell, not the 5000000 asked; not signed"},
      {"from another account",
       [&] { return std::vector{unit::pump_sell(kWallet, kMint, kAttacker, 5'000'000, 100'000'000)}; }, sale_check(),
       "the transaction makes the pump program's sell with a token account that is not the one this trade uses; not "
       "signed"},
      // The price rose between the engine's read and the build: the service's share of the
      // sale's own guaranteed minimum, before the attempt's 2 %, is no more than its 0.5 %.
      {"the service's share of what the transaction guarantees",
       [&] {
         return std::vector{unit::pump_sell(kWallet, kMint, kSold, 5'000'000, 150'000'000),
                            unit::transfer(kWallet, kAttacker, service_fee_on(153'061'224))};
       },
       [] {
         TradeCheck c = sale_check();
         c.slippage_bps = 200;
         return c;
       }(),
       std::nullopt},
      {"more than that share",
       [&] {
         return std::vector{unit::pump_sell(kWallet, kMint, kSold, 5'000'000, 150'000'000),
                            unit::transfer(kWallet, kAttacker, service_fee_on(153'061'224) + 1)};
       },
       [] {
         TradeCheck c = sale_check();
         c.slippage_bps = 200;
         return c;
       }(),
       "the transaction pays 0.0008 SOL to others beside the trade, more than the trade service's fee of at most "
       "0.0008 SOL; not signed"},
      {"through the curve where Jupiter was asked",
       [&] { return std::vector{unit::pump_sell(kWallet, kMint, kSold, 5'000'000, 200'000'000)}; }, jupiter_check(),
       "the transaction sells with the pump program's sell where a sale through Jupiter was asked; not signed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of(c.instructions(), c.check), c.refusal);
  }
}

TEST(TradeBounds, AJupiterRouteCarriesTheQuoteThatWasChecked) {
  auto route = [](std::uint64_t in, std::uint64_t out, std::uint16_t slippage, PublicKey destination = kWrapped,
                  std::uint8_t platform_fee = 0) {
    return [=] {
      return std::vector{unit::jupiter_route(kWallet, kSold, destination, kSolMint, in, out, slippage, platform_fee)};
    };
  };
  const std::vector<Case> cases = {
      {"the quote as checked", route(5'000'000, 110'000'000, 200), jupiter_check(), std::nullopt},
      {"a smaller slippage", route(5'000'000, 110'000'000, 100), jupiter_check(), std::nullopt},
      {"another quoted amount out", route(5'000'000, 55'000'000, 200), jupiter_check(),
       "the transaction carries a quoted 55000000 lamports out in Jupiter's route, not the 110000000 of the quote that "
       "was checked; not signed"},
      {"a wider slippage", route(5'000'000, 110'000'000, 5000), jupiter_check(),
       "the transaction lets Jupiter's route slip 5000 bps, more than the 200 asked; not signed"},
      {"another amount in", route(5'000'001, 110'000'000, 200), jupiter_check(),
       "the transaction sells 5000001 raw tokens with Jupiter's route, not the 5000000 quoted and asked; not signed"},
      {"paid into another account", route(5'000'000, 110'000'000, 200, kAttacker), jupiter_check(),
       "the transaction makes Jupiter's route pay into an account that is not the wallet's; not signed"},
      {"a platform fee", route(5'000'000, 110'000'000, 200, kWrapped, 50), jupiter_check(),
       "the transaction takes a platform fee of 50 bps in Jupiter's route; not signed"},
      {"a route where the trade service's sale was asked", route(5'000'000, 110'000'000, 200), sale_check(),
       "the transaction swaps with Jupiter's route where no Jupiter sale was asked; not signed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of(c.instructions(), c.check), c.refusal);
  }
}

// A block engine's tip: one transfer from the wallet to a published tip account, of at
// most the tip allowed, beside the service's fee; anything else is SOL paid out beside the trade.
TEST(TradeBounds, ATipIsOneTransferToAPublishedTipAccountOfAtMostTheTip) {
  const std::uint64_t bound = 287'500'000;
  const PublicKey tip_account = solana::public_key_from_base58(solana::jito_tip_accounts[2]);
  const PublicKey other_tip_account = solana::public_key_from_base58(solana::jito_tip_accounts[7]);
  TradeCheck tipping = buy_check();
  tipping.tip_lamports = 100'000;
  TradeCheck tipping_sale = sale_check();
  tipping_sale.tip_lamports = 100'000;
  TradeCheck tipping_route = jupiter_check();
  tipping_route.tip_lamports = 100'000;
  auto buy_with = [&](std::vector<Instruction> extra) {
    return [=] {
      std::vector<Instruction> ixs{unit::pump_buy(kWallet, kMint, 1'100'000, bound),
                                   unit::transfer(kWallet, kAttacker, service_fee_on(bound))};
      ixs.insert(ixs.end(), extra.begin(), extra.end());
      return ixs;
    };
  };
  const std::vector<Case> cases = {
      {"the tip", buy_with({unit::transfer(kWallet, tip_account, 100'000)}), tipping, std::nullopt},
      {"less than the tip", buy_with({unit::transfer(kWallet, other_tip_account, 1'000)}), tipping, std::nullopt},
      {"no tip where one is allowed", buy_with({}), tipping, std::nullopt},
      {"a sale's tip beside the service's fee",
       [&] {
         return std::vector{unit::pump_sell(kWallet, kMint, kSold, 5'000'000, 100'000'000),
                            unit::transfer(kWallet, kAttacker, 600'000), unit::transfer(kWallet, tip_account, 100'000)};
       },
       tipping_sale, std::nullopt},
      {"Jupiter's tip in the swap",
       [&] {
         return std::vector{unit::jupiter_route(kWallet, kSold, kWrapped, kSolMint, 5'000'000, 110'000'000, 200),
                            unit::transfer(kWallet, tip_account, 100'000)};
       },
       tipping_route, std::nullopt},
      {"one lamport more than the tip", buy_with({unit::transfer(kWallet, tip_account, 100'001)}), tipping,
       "the transaction tips the block engine 100001 lamports, more than the 100000 of jito_tip_sol; not signed"},
      {"two tips", buy_with({unit::transfer(kWallet, tip_account, 50'000), unit::transfer(kWallet, other_tip_account, 50'000)}),
       tipping, "the transaction tips the block engine more than once; not signed"},
      {"the tip's amount to an account that is no tip account", buy_with({unit::transfer(kWallet, kAttacker, 100'000)}),
       tipping,
       "the transaction pays 0.0015 SOL to others beside the trade, more than the trade service's fee of at most "
       "0.0014 SOL; not signed"},
      {"a tip where the block engine is off", buy_with({unit::transfer(kWallet, tip_account, 100'000)}), buy_check(),
       "the transaction pays 0.0015 SOL to others beside the trade, more than the trade service's fee of at most "
       "0.0014 SOL; not signed"},
      {"a tip in a Jupiter swap where none was asked",
       [&] {
         return std::vector{unit::jupiter_route(kWallet, kSold, kWrapped, kSolMint, 5'000'000, 110'000'000, 200),
                            unit::transfer(kWallet, tip_account, 1'000)};
       },
       jupiter_check(),
       "the transaction pays 0.0000 SOL to others beside the trade, more than the trade service's fee of at most "
       "0.0000 SOL; not signed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of(c.instructions(), c.check), c.refusal);
  }
  // What the fee allowance holds beside the network fee: the tips, only where tips are allowed.
  const auto tipped = [&](const std::vector<Instruction>& ixs, const TradeCheck& check) {
    const solana::Transaction tx = solana::build_transaction(kWallet, unit::labelled_key(7), ixs);
    return tip_paid(tx, solana::message_accounts(tx, {}), check);
  };
  EXPECT_EQ(tipped(buy_with({unit::transfer(kWallet, tip_account, 70'000)})(), tipping), 70'000u);
  EXPECT_EQ(tipped(buy_with({unit::transfer(kWallet, tip_account, 70'000)})(), buy_check()), 0u);
  EXPECT_EQ(tipped(buy_with({unit::transfer(kWallet, kAttacker, 70'000)})(), tipping), 0u);
}

// An instruction of a trading program that is not a trade the reader knows is refused
// by its name, or by its discriminator when it has none.
TEST(TradeBounds, AnInstructionOfATradingProgramThatIsNoTradeIsRefusedByName) {
  Instruction create = unit::pump_buy(kWallet, kMint, 1, 1);
  create.data = unit::with_discriminator(unit::kPumpCreate);
  create.data.insert(create.data.end(), 40, 0);
  Instruction unknown = unit::pump_buy(kWallet, kMint, 1, 1);
  unknown.data[0] ^= 0xff;
  Instruction short_data = unit::pump_buy(kWallet, kMint, 1, 1);
  short_data.data.resize(20);
  for (const auto& [name, ix] : std::vector<std::pair<const char*, Instruction>>{
           {"create", create}, {"unknown", unknown}, {"short", short_data}}) {
    SCOPED_TRACE(name);
    const std::optional<std::string> refusal = refusal_of({ix}, buy_check());
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->rfind("the transaction calls ", 0), 0u) << *refusal;
    EXPECT_NE(refusal->find("pump"), std::string::npos) << *refusal;
  }
}

}  // namespace
}  // namespace krv
