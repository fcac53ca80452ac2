// Jupiter aggregator v6's exact-in routes, read by the program's IDL. The instructions are
// tests/fixtures/jupiter/vectors.json, written by make-vectors.mjs beside it: a Borsh encoder
// of its own walks the IDL's types (tests/fixtures/jupiter/jupiter_v6.idl.json, the IDL the
// program publishes, from github anchorageoss/visualsign-parser at 1f4925976f2980e1; where
// Jupiter's own older IDL, npm @jup-ag/instruction-parser 6.0.28, has a thing, the two agree),
// every discriminator is Anchor's, and @coral-xyz/anchor's coder encodes each the same.

#include "engine/solana/jupiter_route.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/solana/keypair.h"
#include "unit/solana/solana_fixtures.h"

namespace krv::solana {
namespace {

using nlohmann::json;
using testing::from_hex;

const json& vectors() {
  static const json loaded = [] {
    std::ifstream in(std::filesystem::path(KRV_TESTS_DIR) / "fixtures" / "jupiter" / "vectors.json");
    if (!in) throw std::runtime_error("cannot open tests/fixtures/jupiter/vectors.json");
    return json::parse(in);
  }();
  return loaded;
}

std::vector<PublicKey> keys(const json& list) {
  std::vector<PublicKey> out;
  for (const auto& text : list) out.push_back(public_key_from_base58(text.get<std::string>()));
  return out;
}

std::string thrown_by(const std::vector<std::uint8_t>& data, const std::vector<PublicKey>& accounts) {
  try {
    read_jupiter_route(data, accounts);
  } catch (const UnreadableTradeInstruction& refused) {
    return refused.what();
  }
  return "(read without a refusal)";
}

// Every valid route of the vectors, with the accounts it is read with.
std::vector<std::pair<std::vector<std::uint8_t>, std::vector<PublicKey>>> valid_routes() {
  std::vector<std::pair<std::vector<std::uint8_t>, std::vector<PublicKey>>> routes;
  for (const auto& entry : vectors().at("cases")) {
    routes.emplace_back(from_hex(entry.at("data_hex").get<std::string>()), keys(entry.at("accounts")));
  }
  const auto variant_accounts = keys(vectors().at("variant_accounts"));
  for (const auto& variant : vectors().at("variants")) {
    for (const auto& entry : variant.at("cases")) {
      routes.emplace_back(from_hex(entry.at("data_hex").get<std::string>()), variant_accounts);
    }
  }
  return routes;
}

TEST(JupiterRoute, ReadsTheExactInRoutesWhereTheProgramReadsThem) {
  // A one-step pump route as the sandbox builds it, four steps whose swaps carry arguments
  // (nested enums, options, vecs), the shared-accounts form, and both v2 forms.
  for (const auto& entry : vectors().at("cases")) {
    SCOPED_TRACE(entry.at("name").get<std::string>());
    const auto accounts = keys(entry.at("accounts"));
    const JupiterRoute route = read_jupiter_route(from_hex(entry.at("data_hex").get<std::string>()), accounts);
    const json& expect = entry.at("expect");
    EXPECT_EQ(route.name, entry.at("instruction").get<std::string>());
    EXPECT_EQ(route.in_amount, std::stoull(expect.at("in_amount").get<std::string>()));
    EXPECT_EQ(route.quoted_out_amount, std::stoull(expect.at("quoted_out_amount").get<std::string>()));
    EXPECT_EQ(route.slippage_bps, expect.at("slippage_bps").get<int>());
    EXPECT_EQ(route.platform_fee_bps, expect.at("platform_fee_bps").get<int>());
    EXPECT_EQ(route.positive_slippage_bps, expect.at("positive_slippage_bps").get<int>());
    EXPECT_EQ(route.steps, expect.at("steps").get<std::size_t>());
    EXPECT_EQ(route.user_transfer_authority, public_key_from_base58(expect.at("user_transfer_authority").get<std::string>()));
    EXPECT_EQ(route.source_token_account, public_key_from_base58(expect.at("source_token_account").get<std::string>()));
    EXPECT_EQ(route.destination_token_account,
              public_key_from_base58(expect.at("destination_token_account").get<std::string>()));
    EXPECT_EQ(route.destination_mint, public_key_from_base58(expect.at("destination_mint").get<std::string>()));
    if (expect.at("source_mint").is_null()) {
      EXPECT_FALSE(route.source_mint);
    } else {
      EXPECT_EQ(route.source_mint, public_key_from_base58(expect.at("source_mint").get<std::string>()));
    }
  }
}

TEST(JupiterRoute, ReadsEverySwapVariantOfTheIdlWithItsOwnArguments) {
  // One step of each variant, its arguments full (options present, vecs of several items,
  // an enum's every variant) and again sparse: a variant whose size the reader gets wrong
  // shifts the amounts after it, or ends the data early.
  const auto& variants = vectors().at("variants");
  ASSERT_EQ(variants.size(), vectors().at("swap_variant_count").get<std::size_t>());
  const auto accounts = keys(vectors().at("variant_accounts"));
  for (const auto& variant : variants) {
    for (const auto& entry : variant.at("cases")) {
      SCOPED_TRACE(std::to_string(variant.at("index").get<int>()) + " " + variant.at("name").get<std::string>() + " " +
                   entry.at("form").get<std::string>());
      const JupiterRoute route = read_jupiter_route(from_hex(entry.at("data_hex").get<std::string>()), accounts);
      EXPECT_EQ(route.steps, 1u);
      EXPECT_EQ(route.in_amount, std::stoull(entry.at("in_amount").get<std::string>()));
      EXPECT_EQ(route.quoted_out_amount, std::stoull(entry.at("quoted_out_amount").get<std::string>()));
      EXPECT_EQ(route.slippage_bps, entry.at("slippage_bps").get<int>());
      EXPECT_EQ(route.platform_fee_bps, entry.at("platform_fee_bps").get<int>());
    }
  }
}

TEST(JupiterRoute, RefusesWhatASaleDoesNotUseAndWhatTheIdlDoesNotLayOut) {
  // Bytes after the last argument (Anchor would ignore them, so a reader taking the last bytes
  // would be shown other amounts), data cut short, a Swap variant, bool, option tag or Side
  // the IDL does not have, too few accounts, a second destination, an unknown discriminator,
  // and every other instruction of the IDL by its name.
  for (const auto& entry : vectors().at("refusals")) {
    SCOPED_TRACE(entry.at("name").get<std::string>());
    const std::string message =
        thrown_by(from_hex(entry.at("data_hex").get<std::string>()), keys(entry.at("accounts")));
    EXPECT_NE(message.find(entry.at("refusal").get<std::string>()), std::string::npos) << message;
  }
}

TEST(JupiterRoute, RefusesEveryRouteCutShortOrLengthened) {
  for (const auto& [data, accounts] : valid_routes()) {
    for (std::size_t size = 0; size < data.size(); ++size) {
      const std::vector<std::uint8_t> cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
      EXPECT_THROW(read_jupiter_route(cut, accounts), UnreadableTradeInstruction) << "cut to " << size;
    }
    auto longer = data;
    longer.push_back(0);
    EXPECT_THROW(read_jupiter_route(longer, accounts), UnreadableTradeInstruction);
  }
}

TEST(JupiterRoute, AnyBytesAreReadOrRefusedAsUnreadable) {
  // Deterministic mutations of the valid routes: whatever the bytes, a route or a refusal of
  // the reader's own type, never another error.
  const auto routes = valid_routes();
  std::mt19937 random(20240613);
  for (int round = 0; round < 4000; ++round) {
    auto [data, accounts] = routes[random() % routes.size()];
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < changes; ++i) {
      const std::size_t at = 8 + random() % (data.size() - 8);
      data[at] = static_cast<std::uint8_t>(random() % 4 == 0 ? 0xff : random());
    }
    try {
      read_jupiter_route(data, accounts);
    } catch (const UnreadableTradeInstruction&) {
    } catch (const std::exception& other) {
      ADD_FAILURE() << "round " << round << ": " << typeid(other).name() << ": " << other.what();
    }
  }
}

}  // namespace
}  // namespace krv::solana
