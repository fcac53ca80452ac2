// The fees of a pump curve trade as the chain sets them, against the owner's SDK
// (tests/fixtures/pump/vectors.json, @pump-fun/pump-sdk 2.0.0): its PDAs, its decoders of
// FeeConfig (pump_fees.json) and Global (pump.json) over accounts its Anchor coder wrote, and
// its computeFeesBps (fees.ts) over a table of curves, schedules and quote mints.

#include "engine/solana/pump_fees.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "engine/solana/base58.h"
#include "engine/solana/bonding_curve.h"
#include "engine/solana/programs.h"
#include "unit/solana/pump_vectors.h"
#include "unit/solana/solana_fixtures.h"

namespace krv::solana {
namespace {

using testing::from_hex;
using testing::pump_vectors;
using testing::u64;

std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> parts(const Fees& fees) {
  return {fees.lp_bps, fees.protocol_bps, fees.creator_bps};
}

void expect_same_tiers(const std::vector<FeeTier>& ours, const std::vector<FeeTier>& sdk) {
  ASSERT_EQ(ours.size(), sdk.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_TRUE(ours[i].market_cap_threshold == sdk[i].market_cap_threshold) << "tier " << i;
    EXPECT_EQ(parts(ours[i].fees), parts(sdk[i].fees)) << "tier " << i;
  }
}

void expect_same_config(const FeeConfig& ours, const FeeConfig& sdk) {
  EXPECT_EQ(parts(ours.flat_fees), parts(sdk.flat_fees));
  expect_same_tiers(ours.fee_tiers, sdk.fee_tiers);
  expect_same_tiers(ours.stable_fee_tiers, sdk.stable_fee_tiers);
  EXPECT_EQ(parts(ours.exotic_flat_fees), parts(sdk.exotic_flat_fees));
}

// The quote mints the fee program sorts into schedules are the SDK's own lists, as its
// running code gives them (fees.ts SOL_LIKE_QUOTE_MINTS, STABLE_QUOTE_MINTS).
TEST(PumpFees, TheQuoteMintsAreTheSdksLists) {
  const auto& mints = pump_vectors().at("quote_mints");
  EXPECT_EQ(mints.at("sol_like"), nlohmann::json::array({base58_encode(PublicKey{}), std::string(wrapped_sol_mint),
                                                          std::string(token_2022_native_mint)}));
  EXPECT_EQ(mints.at("stable"), nlohmann::json::array({std::string(usdc_mint)}));
}

TEST(PumpFees, AddressesAreTheSdksPdas) {
  EXPECT_EQ(base58_encode(pump_global_address()), pump_vectors().at("addresses").at("global").get<std::string>());
  EXPECT_EQ(base58_encode(pump_fee_config_address()),
            pump_vectors().at("addresses").at("fee_config").get<std::string>());
  // As a real mainnet buy names them (tests/fixtures/real/buy_ix.json, accounts 0 and 14).
  EXPECT_EQ(base58_encode(pump_global_address()), "4wTV1YmiEkRvAtNtsSGPtUrqRYQMe5SKy2uB4Jjaxnjf");
  EXPECT_EQ(base58_encode(pump_fee_config_address()), "8Wf5TiAheLUqBrKXeYg2JtAFFMWtKdG2BSFgqUcPVwTt");
}

// Each size the program has given the account reads as its own layout: an older one's stale
// bytes after its last field are not read; what the SDK refuses, this refuses.
TEST(PumpFees, ReadsFeeConfigAccountsAsTheSdkDoes) {
  for (const auto& account : pump_vectors().at("accounts").at("fee_config")) {
    SCOPED_TRACE(account.at("label").get<std::string>());
    const auto config = decode_fee_config(from_hex(account.at("data_hex").get<std::string>()));
    if (account.at("decoded").is_null()) {
      EXPECT_FALSE(config) << account.at("sdk_error");
      continue;
    }
    ASSERT_TRUE(config);
    expect_same_config(*config, testing::fee_config_from(account.at("decoded")));
  }
}

TEST(PumpFees, ReadsGlobalsFeeFieldsAsTheSdkDoes) {
  for (const auto& account : pump_vectors().at("accounts").at("global")) {
    SCOPED_TRACE(account.at("label").get<std::string>());
    const auto fees = decode_global_fees(from_hex(account.at("data_hex").get<std::string>()));
    ASSERT_TRUE(fees);
    const GlobalFees sdk = testing::global_fees_from(account.at("decoded"));
    EXPECT_EQ(fees->fee_basis_points, sdk.fee_basis_points);
    EXPECT_EQ(fees->creator_fee_basis_points, sdk.creator_fee_basis_points);
    EXPECT_EQ(fees->creator_fee_configurable, sdk.creator_fee_configurable);
  }
  // Too short to hold the creator's rate, or another account: no Global (the SDK would read
  // the missing rates as zero, which would price every trade without fees).
  const auto full = from_hex(pump_vectors().at("accounts").at("global")[0].at("data_hex").get<std::string>());
  EXPECT_TRUE(decode_global_fees(std::span(full).first(162)));
  EXPECT_FALSE(decode_global_fees(std::span(full).first(161)));
  auto other = full;
  other[3] ^= 1;
  EXPECT_FALSE(decode_global_fees(other));
}

TEST(PumpFees, PublishedFeesAreOneSolTierOf95And30) {
  const CurveFees published = published_curve_fees();
  ASSERT_TRUE(published.config);
  expect_same_config(*published.config, testing::fee_config_from(pump_vectors().at("fee_configs").at("published")));
  const GlobalFees global = testing::global_fees_from(pump_vectors().at("globals").at("published"));
  EXPECT_EQ(published.global.fee_basis_points, global.fee_basis_points);
  EXPECT_EQ(published.global.creator_fee_basis_points, global.creator_fee_basis_points);
  EXPECT_EQ(published.global.creator_fee_configurable, global.creator_fee_configurable);
}

// computeFeesBps's rates over tiers by market cap (at, under and over thresholds), SOL-like,
// stable and exotic quote mints, mayhem mode's supply, the curve's own creator rate, and no
// creator part for a curve without a creator.
TEST(PumpFees, RatesAreTheSdks) {
  const auto& vectors = pump_vectors();
  for (const auto& c : vectors.at("fee_cases")) {
    SCOPED_TRACE(c.at("label").get<std::string>());
    CurveFees fees;
    if (!c.at("fee_config").is_null()) {
      fees.config = testing::fee_config_from(vectors.at("fee_configs").at(c.at("fee_config").get<std::string>()));
    }
    fees.global = testing::global_fees_from(vectors.at("globals").at(c.at("global").get<std::string>()));
    const BondingCurve curve = testing::curve_from(c.at("curve"));
    if (c.at("rates").is_null()) {
      EXPECT_THROW(curve_fee_rates(fees, curve), std::invalid_argument) << c.at("sdk_error");
      continue;
    }
    const CurveFeeRates rates = curve_fee_rates(fees, curve);
    EXPECT_EQ(rates.protocol_bps, u64(c.at("rates").at("protocol_bps")));
    EXPECT_EQ(rates.creator_bps, u64(c.at("rates").at("creator_bps")));
  }
}

TEST(PumpFees, RatesOfACurveOlderThanItsCreator) {
  BondingCurve curve = testing::curve_from(pump_vectors().at("fee_cases")[0].at("curve"));
  curve.creator.reset();  // a 49-byte account: the SDK reads the default key
  const CurveFeeRates rates = curve_fee_rates(published_curve_fees(), curve);
  EXPECT_EQ(rates.protocol_bps, 95u);
  EXPECT_EQ(rates.creator_bps, 0u);
}

TEST(PumpFees, ACurveWithoutTiersToChooseFromIsRefused) {
  CurveFees fees = published_curve_fees();
  fees.config->fee_tiers.clear();
  const BondingCurve curve = testing::curve_from(pump_vectors().at("fee_cases")[0].at("curve"));
  EXPECT_THROW(curve_fee_rates(fees, curve), std::invalid_argument);
}

TEST(PumpFees, EachPartRoundsUp) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t amount;
    std::uint64_t bps;
    std::uint64_t part;
  };
  for (const Case& c : {Case{0, 95, 0}, Case{1, 95, 1}, Case{1, 0, 0}, Case{10'000, 95, 95}, Case{10'001, 95, 96},
                        Case{1'000'000'000, 30, 3'000'000}, Case{max, 10'000, max}, Case{max, 1, max / 10'000 + 1}}) {
    EXPECT_EQ(fee_part(c.amount, c.bps), c.part) << c.amount << " at " << c.bps;
  }
  EXPECT_THROW(fee_part(max, 10'001), std::invalid_argument);
}

}  // namespace
}  // namespace krv::solana
