// One value for a position: what selling it brings, every fee out; the prices a decision
// may rest on; and DexScreener's pair priced in SOL only when it is in SOL.

#include "engine/trade/valuation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/base/settings.h"
#include "engine/solana/programs.h"
#include "engine/trade/market.h"
#include "engine/trade/trade_bounds.h"

namespace krv {
namespace {

using nlohmann::json;

solana::BondingCurve fresh_curve() {
  solana::BondingCurve c;
  c.virtual_token_reserves = 1'073'000'000'000'000;
  c.virtual_sol_reserves = 30'000'000'000;
  c.real_token_reserves = 793'100'000'000'000;
  c.creator = solana::PublicKey{1};
  return c;
}

TEST(Valuation, ASaleOnTheCurvePaysTheCurveTheServiceAndTheNetwork) {
  const solana::BondingCurve curve = fresh_curve();
  const solana::CurveFeeRates rates{95, 30};
  const std::uint64_t tokens = 10'000'000'000'000;  // 1e7 tokens
  const std::uint64_t on_curve = solana::curve_sell_value(curve, tokens, rates);

  Settings s;
  s.PRIORITY_FEE = 0.001;
  s.SELL_ROUTE = "auto";
  const SaleCosts service = sale_costs(s, true);
  EXPECT_TRUE(service.through_service);
  EXPECT_EQ(service.network_fee, 5000u + 1'000'000u);
  EXPECT_EQ(net_sale_value(curve, tokens, rates, service), on_curve - service_fee_on(on_curve) - 1'005'000);

  // Through Jupiter (the setting, or a token off its curve): no service fee, the same priority fee.
  s.SELL_ROUTE = "jupiter";
  s.PRIORITY_FEE = 0.000123;
  const SaleCosts jupiter = sale_costs(s, true);
  EXPECT_FALSE(jupiter.through_service);
  EXPECT_EQ(jupiter.network_fee, 128'000u);
  EXPECT_EQ(net_sale_value(curve, tokens, rates, jupiter), on_curve - 128'000);
  s.SELL_ROUTE = "auto";
  EXPECT_FALSE(sale_costs(s, false).through_service);

  // Fees that eat the whole sale leave nothing, never a wrapped-around amount.
  EXPECT_EQ(net_sale_value(curve, 1, rates, service), 0u);
  EXPECT_DOUBLE_EQ(*net_value_at(2e-8, tokens, jupiter), 0.2 - 128'000e-9);
  EXPECT_EQ(net_value_at(0, tokens, jupiter), std::nullopt);
}

TEST(Valuation, OnlyAPriceThatCanBeTrueDecides) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double p : {0.0, -1e-9, inf, std::nan("")}) EXPECT_FALSE(sound_price(p)) << p;
  EXPECT_TRUE(sound_price(1e-12));
  // SOL's own price answered with a token's (0.000012 USD) converts nothing.
  for (double usd : {0.000012, 0.99, 100'001.0, inf, std::nan("")}) EXPECT_FALSE(sane_sol_usd(usd)) << usd;
  for (double usd : {1.0, 147.48, 100'000.0}) EXPECT_TRUE(sane_sol_usd(usd)) << usd;
}

TEST(Valuation, ALineIsReachedWithinAFewUnitsInTheLastPlace) {
  const double line = 0.0001 / 150 * 3.5;
  EXPECT_TRUE(at_or_above(0.00035 / 150, line));
  EXPECT_TRUE(at_or_below(0.00035 / 150, line));
  EXPECT_FALSE(at_or_above(line * (1 - 1e-9), line));
  EXPECT_FALSE(at_or_below(line * (1 + 1e-9), line));
}

TEST(PairPrice, PriceNativeIsSolOnlyWhenThePairTradesTheMintForWrappedSol) {
  const std::string mint = "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr";
  const std::string sol(solana::wrapped_sol_mint);
  const std::string usdc = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
  auto pair = [](const std::string& base, const std::string& quote) {
    return json{{"baseToken", {{"address", base}}},
                {"quoteToken", {{"address", quote}}},
                {"priceNative", "0.0000002"},
                {"priceUsd", "0.00003"}};
  };
  struct Case {
    const char* name;
    json pair;
    double sol_usd;
    std::optional<double> price;
  };
  const std::vector<Case> cases = {
      {"the mint against wrapped SOL", pair(mint, sol), 150, 0.0000002},
      {"quoted in USDC: its USD price over SOL's", pair(mint, usdc), 150, 0.00003 / 150},
      {"quoted in USDC without a sane SOL price", pair(mint, usdc), 0.000012, std::nullopt},
      {"the mint as the quote", pair(sol, mint), 150, std::nullopt},
      {"another token's pair", pair(usdc, sol), 150, std::nullopt},
      {"no tokens named", json{{"priceNative", "0.0000002"}}, 150, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<double> price = pair_price_sol(c.pair, mint, c.sol_usd);
    ASSERT_EQ(price.has_value(), c.price.has_value());
    if (price) EXPECT_DOUBLE_EQ(*price, *c.price);
  }
}

}  // namespace
}  // namespace krv
