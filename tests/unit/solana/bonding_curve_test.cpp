// A pump bonding curve read from its account data, and the price and sale value it gives.
// The layout and the discriminator are the pump program's IDL (pump-public-docs
// idl/pump.json: accounts.BondingCurve, discriminator [23,183,248,55,96,216,172,96];
// types.BondingCurve: five u64, complete, creator, is_mayhem_mode, is_cashback_coin,
// quote_mint). The account below is a curve as pump creates it (1,073,000,000 virtual
// tokens, 30 virtual SOL, 793,100,000 real tokens, a supply of 1e9 tokens), laid out
// by hand from that IDL, its creator the bytes 1…32.

#include "engine/solana/bonding_curve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/solana/solana_fixtures.h"

namespace krv::solana {
namespace {

using testing::from_hex;

const std::string kFreshCurve =
    "17b7f83760d8ac60"   // discriminator
    "0010d847e3cf0300"   // virtual_token_reserves 1,073,000,000,000,000
    "00ac23fc06000000"   // virtual_quote_reserves 30,000,000,000
    "0078c5fb51d10200"   // real_token_reserves 793,100,000,000,000
    "0000000000000000"   // real_quote_reserves
    "0080c6a47e8d0300"   // token_total_supply 1,000,000,000,000,000
    "00"                 // complete
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";  // creator

TEST(BondingCurve, ReadsTheAccountAsThePumpIdlLaysItOut) {
  const auto curve = decode_bonding_curve(from_hex(kFreshCurve));
  ASSERT_TRUE(curve);
  EXPECT_EQ(curve->virtual_token_reserves, 1'073'000'000'000'000u);
  EXPECT_EQ(curve->virtual_sol_reserves, 30'000'000'000u);
  EXPECT_EQ(curve->real_token_reserves, 793'100'000'000'000u);
  EXPECT_EQ(curve->real_sol_reserves, 0u);
  EXPECT_EQ(curve->token_total_supply, 1'000'000'000'000'000u);
  EXPECT_FALSE(curve->complete);
  ASSERT_TRUE(curve->creator);
  EXPECT_EQ((*curve->creator)[0], 1);
  EXPECT_EQ((*curve->creator)[31], 32);
  EXPECT_TRUE(curve->sol_paired);

  // The later fields: the two flags, then the quote mint (the default key: SOL).
  std::vector<std::uint8_t> newer = from_hex(kFreshCurve);
  newer.insert(newer.end(), 2 + 32, 0);
  newer[48] = 1;
  EXPECT_TRUE(decode_bonding_curve(newer)->complete);
  EXPECT_TRUE(decode_bonding_curve(newer)->sol_paired);
  newer[83] = 7;
  EXPECT_FALSE(decode_bonding_curve(newer)->sol_paired);

  std::vector<std::uint8_t> other = from_hex(kFreshCurve);
  other[0] = 0;
  EXPECT_FALSE(decode_bonding_curve(other));
  const std::vector<std::uint8_t> bytes = from_hex(kFreshCurve);
  EXPECT_FALSE(decode_bonding_curve(std::span(bytes).first(48)));
  EXPECT_TRUE(decode_bonding_curve(std::span(bytes).first(49)));  // older: no creator
}

TEST(BondingCurve, PricesAndSaleValues) {
  const BondingCurve fresh = *decode_bonding_curve(from_hex(kFreshCurve));
  EXPECT_DOUBLE_EQ(*curve_price_sol(fresh), 30.0 / 1'073'000'000.0);
  EXPECT_FALSE(curve_price_sol(BondingCurve{}));

  // tokens × vSol / (vTokens + tokens), less 1.25 %, in whole lamports.
  struct Case {
    std::uint64_t tokens;
    std::uint64_t lamports;
  };
  for (const Case& c : {Case{0, 0}, Case{1'000'000'000'000, 27'583'798}, Case{100'000'000'000'000, 2'525'575'448},
                        Case{793'100'000'000'000, 12'590'744'065}}) {
    EXPECT_EQ(curve_sell_value(fresh, c.tokens), c.lamports) << c.tokens;
  }
  EXPECT_EQ(curve_sell_value(BondingCurve{}, 5), 0u);
}

TEST(BondingCurve, BuysPayTheFeeFirstAndNeverTakeMoreThanTheCurveHolds) {
  const BondingCurve fresh = *decode_bonding_curve(from_hex(kFreshCurve));
  // net = lamports / 1.0125; vTokens × net / (vSol + net), in whole raw units.
  struct Case {
    std::uint64_t lamports;
    std::uint64_t tokens;
  };
  for (const Case& c : {Case{0, 0}, Case{250'000'000, 8'759'183'664'781}, Case{1'000'000'000, 34'199'203'154'141},
                        Case{85'000'000'000, 790'509'209'098'401},
                        Case{100'000'000'000, fresh.real_token_reserves}}) {  // more than the curve has left
    EXPECT_EQ(curve_buy_tokens(fresh, c.lamports), c.tokens) << c.lamports;
  }
  // A buy sold back at once loses about the two fees and nothing more.
  const std::uint64_t tokens = curve_buy_tokens(fresh, 1'000'000'000);
  BondingCurve after = fresh;
  after.virtual_token_reserves -= tokens;
  after.virtual_sol_reserves += 1'000'000'000ull * 10'000 / 10'125;
  EXPECT_NEAR(static_cast<double>(curve_sell_value(after, tokens)), 1e9 / 1.0125 * 0.9875, 2.0);
}

}  // namespace
}  // namespace krv::solana
