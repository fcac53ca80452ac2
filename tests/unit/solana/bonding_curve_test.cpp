// A pump bonding curve read from its account data, and the price and sale value it gives.
// The layout and the discriminator are the pump program's IDL (pump-public-docs
// idl/pump.json: accounts.BondingCurve, discriminator [23,183,248,55,96,216,172,96];
// types.BondingCurve: five u64, complete, creator, is_mayhem_mode, is_cashback_coin,
// quote_mint). The account below is a curve as pump creates it (1,073,000,000 virtual
// tokens, 30 virtual SOL, 793,100,000 real tokens, a supply of 1e9 tokens), laid out
// by hand from that IDL, its creator the bytes 1…32.

#include "engine/solana/bonding_curve.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/solana/base64.h"
#include "unit/solana/pump_vectors.h"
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

TEST(BondingCurve, PricesAndARoundTripsFees) {
  const BondingCurve fresh = *decode_bonding_curve(from_hex(kFreshCurve));
  EXPECT_DOUBLE_EQ(*curve_price_sol(fresh), 30.0 / 1'073'000'000.0);
  EXPECT_FALSE(curve_price_sol(BondingCurve{}));
  EXPECT_EQ(curve_sell_value(BondingCurve{}, 5, CurveFeeRates{95, 30}), 0u);

  // A buy sold back at once loses about the two fees and nothing more (the quotes
  // themselves are pinned against the owner's SDK below).
  const CurveFeeRates rates{95, 30};
  const std::uint64_t tokens = curve_buy_tokens(fresh, 1'000'000'000, rates);
  BondingCurve after = fresh;
  after.virtual_token_reserves -= tokens;
  after.virtual_sol_reserves += (1'000'000'000ull - 1) * 10'000 / 10'125;
  EXPECT_NEAR(static_cast<double>(curve_sell_value(after, tokens, rates)), 1e9 / 1.0125 * 0.9875, 3.0);
  // Never more than the curve holds.
  EXPECT_EQ(curve_buy_tokens(fresh, 100'000'000'000, rates), fresh.real_token_reserves);
}

// The fields every curve account holds, from its reserves to its creator, as the SDK read them.
void expect_same_first_fields(const BondingCurve& ours, const BondingCurve& sdk) {
  EXPECT_EQ(ours.virtual_token_reserves, sdk.virtual_token_reserves);
  EXPECT_EQ(ours.virtual_sol_reserves, sdk.virtual_sol_reserves);
  EXPECT_EQ(ours.real_token_reserves, sdk.real_token_reserves);
  EXPECT_EQ(ours.real_sol_reserves, sdk.real_sol_reserves);
  EXPECT_EQ(ours.token_total_supply, sdk.token_total_supply);
  EXPECT_EQ(ours.complete, sdk.complete);
  EXPECT_EQ(ours.creator, sdk.creator);
}

// Every length the program has written (49 to 125 bytes, and an extended account's 151),
// encoded by the owner's SDK's Anchor coder from one curve with every later field set, and
// decoded by its decodeBondingCurve (tests/fixtures/pump/vectors.json).
TEST(BondingCurve, ReadsEveryLayoutAsTheSdkDoes) {
  for (const auto& account : testing::pump_vectors().at("accounts").at("bonding_curve")) {
    SCOPED_TRACE(account.at("label").get<std::string>());
    const std::vector<std::uint8_t> data = from_hex(account.at("data_hex").get<std::string>());
    const auto curve = decode_bonding_curve(data);
    if (account.at("decoded").is_null()) {
      EXPECT_FALSE(curve) << account.at("sdk_error");
      continue;
    }
    ASSERT_TRUE(curve);
    BondingCurve sdk = testing::curve_from(account.at("decoded"));
    if (data.size() < 81) sdk.creator.reset();  // the SDK writes the creator it lacks as the default key
    expect_same_first_fields(*curve, sdk);
    EXPECT_EQ(curve->is_mayhem_mode, sdk.is_mayhem_mode);
    EXPECT_EQ(curve->is_cashback_coin, sdk.is_cashback_coin);
    EXPECT_EQ(curve->quote_mint, sdk.quote_mint);
    EXPECT_EQ(curve->sol_paired, sdk.sol_paired);
    EXPECT_EQ(curve->creator_fee_bps, sdk.creator_fee_bps);
    EXPECT_EQ(curve->can_edit_creator_fee, sdk.can_edit_creator_fee);
    EXPECT_EQ(curve->is_holder_reward, sdk.is_holder_reward);
  }
}

// A real curve on mainnet, 150 bytes (tests/fixtures/real/bonding_curve_account.json, from
// sevenlabs-hq/carbon's test fixtures, MIT, LICENSE-carbon beside it), against the SDK's read.
TEST(BondingCurve, ReadsARealAccount) {
  const nlohmann::json fixture = testing::read_tests_json("fixtures/real/bonding_curve_account.json");
  const std::vector<std::uint8_t> data = base64_decode(fixture.at("data").get<std::string>());
  ASSERT_EQ(data.size(), 150u);
  const auto curve = decode_bonding_curve(data);
  ASSERT_TRUE(curve);
  const BondingCurve sdk = testing::curve_from(testing::pump_vectors().at("real").at("bonding_curve_account"));
  expect_same_first_fields(*curve, sdk);
  EXPECT_TRUE(curve->sol_paired);
  EXPECT_FALSE(curve->is_mayhem_mode);
  EXPECT_EQ(curve->creator_fee_bps, 0u);
}

// The SDK's getSellSolAmountFromTokenAmount, getBuyTokenAmountFromSolAmount and
// getBuySolAmountFromTokenAmount over the fee cases: tiny amounts where rounding decides,
// u64::MAX, the real tokens' cap, curves without a creator, migrated curves.
TEST(BondingCurve, QuotesAreTheSdks) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  int checked = 0;
  for (const auto& c : testing::pump_vectors().at("fee_cases")) {
    if (c.at("rates").is_null()) continue;  // no rates to quote at (pump_fees_test)
    SCOPED_TRACE(c.at("label").get<std::string>());
    const BondingCurve curve = testing::curve_from(c.at("curve"));
    const CurveFeeRates rates{.protocol_bps = testing::u64(c.at("rates").at("protocol_bps")),
                              .creator_bps = testing::u64(c.at("rates").at("creator_bps"))};
    for (const auto& sell : c.at("sell")) {
      const std::string sdk = sell.at("lamports").get<std::string>();
      // Below zero in the SDK when the parts' rounding takes more than the gross: nothing.
      const std::uint64_t expected = sdk.starts_with("-") ? 0 : testing::u64(sell.at("lamports"));
      EXPECT_EQ(curve_sell_value(curve, testing::u64(sell.at("tokens")), rates), expected) << sell;
      ++checked;
    }
    for (const auto& buy : c.at("buy_tokens")) {
      EXPECT_EQ(curve_buy_tokens(curve, testing::u64(buy.at("lamports")), rates), testing::u64(buy.at("tokens")))
          << buy;
      ++checked;
    }
    for (const auto& buy : c.at("buy_cost")) {
      const auto sdk = testing::decimal(buy.at("lamports").get<std::string>());
      ASSERT_TRUE(sdk) << buy;
      if (*sdk > max) {
        EXPECT_THROW(curve_buy_cost(curve, testing::u64(buy.at("tokens")), rates), std::invalid_argument) << buy;
      } else {
        EXPECT_EQ(curve_buy_cost(curve, testing::u64(buy.at("tokens")), rates), static_cast<std::uint64_t>(*sdk))
            << buy;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 500);
}

// No account the program writes holds as many real tokens as virtual ones; the SDK divides
// by zero there, this refuses.
TEST(BondingCurve, ABuyOfEveryVirtualTokenIsRefused) {
  BondingCurve curve = *decode_bonding_curve(from_hex(kFreshCurve));
  curve.real_token_reserves = curve.virtual_token_reserves + 5;
  const CurveFeeRates rates{.protocol_bps = 95, .creator_bps = 30};
  EXPECT_THROW(curve_buy_cost(curve, curve.virtual_token_reserves, rates), std::invalid_argument);
  EXPECT_THROW(curve_buy_cost(curve, curve.virtual_token_reserves + 5, rates), std::invalid_argument);
}

}  // namespace
}  // namespace krv::solana
