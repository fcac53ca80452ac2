// Reading accounts and transaction metas as the node returns them: lamports,
// token accounts, raw amounts, and what a confirmed transaction did to a wallet.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/solana/rpc_client.h"

namespace krv::solana {
namespace {

using nlohmann::json;

constexpr const char* kWallet = "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr";
constexpr const char* kCurve = "CYqUmPZzeAqyHsWMgd5ntMPGuuWnbVgdKW6uP2eqvBqJ";
constexpr const char* kMint = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";
constexpr const char* kOtherMint = "So11111111111111111111111111111111111111112";

json parsed_token_account(json info) {
  return {{"lamports", 2039280}, {"data", {{"program", "spl-token"}, {"parsed", {{"type", "account"}, {"info", info}}}}}};
}

json token_info(json amount, json owner = kWallet) {
  return {{"mint", kMint}, {"owner", owner}, {"tokenAmount", {{"amount", amount}, {"decimals", 6}}}};
}

TEST(SolanaChainValues, RawAmountsArePlainDigitsThatFit64Bits) {
  struct Case {
    json text;
    std::optional<std::uint64_t> value;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"007", 7},
      {"9007199254740993", 9007199254740993ULL},  // past a double's exact range
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {5, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.dump());
    if (c.value) {
      EXPECT_EQ(raw_amount(c.text), *c.value);
    } else {
      EXPECT_THROW(raw_amount(c.text), std::invalid_argument);
    }
  }
}

TEST(SolanaChainValues, LamportsOfAnAccountAndNoneOfOneThatDoesNotExist) {
  struct Case {
    const char* name;
    json account;
    std::optional<std::uint64_t> lamports;
  };
  const std::vector<Case> cases = {
      {"absent account", nullptr, 0},
      {"empty account", {{"lamports", 0}}, 0},
      {"a simulated wallet", {{"lamports", 899995000}, {"data", json::array({"", "base64"})}}, 899995000},
      {"largest", {{"lamports", UINT64_MAX}}, UINT64_MAX},
      {"negative", {{"lamports", -1}}, std::nullopt},
      {"text", {{"lamports", "5"}}, std::nullopt},
      {"fraction", {{"lamports", 0.5}}, std::nullopt},
      {"no lamports", json::object(), std::nullopt},
      {"not an object", "AAAA", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lamports) {
      EXPECT_EQ(account_lamports(c.account), *c.lamports);
    } else {
      EXPECT_THROW(account_lamports(c.account), std::invalid_argument);
    }
  }
}

TEST(SolanaChainValues, ATokenAccountGivesItsMintOwnerAndRawAmount) {
  const auto state = token_account_state(parsed_token_account(token_info("18446744073709551615")));
  EXPECT_EQ(state.mint, kMint);
  EXPECT_EQ(state.owner, kWallet);
  EXPECT_EQ(state.amount, UINT64_MAX);
  EXPECT_EQ(token_account_amount(parsed_token_account(token_info("42"))), 42u);
  // An account the transaction would close, or that was never opened, holds nothing.
  EXPECT_EQ(token_account_amount(nullptr), 0u);
  EXPECT_THROW(token_account_state(nullptr), std::invalid_argument);

  const std::vector<std::pair<const char*, json>> unreadable = {
      {"raw bytes, not parsed", {{"lamports", 1}, {"data", json::array({"AAAA", "base64"})}}},
      {"no data", {{"lamports", 1}}},
      {"parsed without info", {{"data", {{"parsed", {{"type", "account"}}}}}}},
      {"no owner", parsed_token_account({{"mint", kMint}, {"tokenAmount", {{"amount", "1"}}}})},
      {"owner as a number", parsed_token_account(token_info("1", 7))},
      {"no token amount", parsed_token_account({{"mint", kMint}, {"owner", kWallet}})},
      {"amount as a number", parsed_token_account(token_info(1))},
      {"amount with a sign", parsed_token_account(token_info("-1"))},
      {"amount past 64 bits", parsed_token_account(token_info("18446744073709551616"))},
  };
  for (const auto& [name, account] : unreadable) {
    SCOPED_TRACE(name);
    EXPECT_THROW(token_account_state(account), std::invalid_argument);
    EXPECT_THROW(token_account_amount(account), std::invalid_argument);
  }
}

// --- A confirmed transaction's meta

const std::vector<std::string> kKeys = {kWallet, "TokenAccount1111111111111111111111111111111", kCurve, "LoadedW"};

json meta_with_balances(json pre, json post) {
  return {{"err", nullptr}, {"fee", 5000}, {"preBalances", pre}, {"postBalances", post}};
}

TEST(SolanaChainValues, TheWalletsSolChangeIsItsPostLessItsPreBalanceFeeIncluded) {
  struct Case {
    const char* name;
    json meta;
    std::string wallet;
    std::optional<std::int64_t> change;
  };
  const std::vector<Case> cases = {
      {"a buy of 0.1 SOL", meta_with_balances({1000000000, 2039280, 5, 0}, {899995000, 2039280, 100000005, 0}), kWallet,
       -100005000},
      {"a sale", meta_with_balances({500, 0, 900, 0}, {300495, 0, 0, 0}), kWallet, 299995},
      {"nothing moved but the fee", meta_with_balances({5000, 0, 0, 0}, {0, 0, 0, 0}), kWallet, -5000},
      {"an account loaded from a table", meta_with_balances({0, 0, 0, 10}, {0, 0, 0, 25}), "LoadedW", 15},
      {"the wallet is no account of it", meta_with_balances({1, 1, 1, 1}, {1, 1, 1, 1}), kOtherMint, std::nullopt},
      {"balances shorter than the keys", meta_with_balances({1, 1, 1}, {1, 1, 1}), "LoadedW", std::nullopt},
      {"a balance as text", meta_with_balances({"1", 1, 1, 1}, {1, 1, 1, 1}), kWallet, std::nullopt},
      {"a negative balance", meta_with_balances({1, 1, 1, 1}, {-1, 1, 1, 1}), kWallet, std::nullopt},
      {"a balance past any supply", meta_with_balances({0, 1, 1, 1}, {UINT64_MAX, 1, 1, 1}), kWallet, std::nullopt},
      {"no post balances", json{{"preBalances", {1, 1, 1, 1}}}, kWallet, std::nullopt},
      {"meta null", nullptr, kWallet, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.change) {
      EXPECT_EQ(wallet_sol_change(c.meta, kKeys, c.wallet), *c.change);
    } else {
      EXPECT_THROW(wallet_sol_change(c.meta, kKeys, c.wallet), std::invalid_argument);
    }
  }
}

json token_balance(int index, const char* mint, json owner, json amount) {
  json entry = {{"accountIndex", index},
                {"mint", mint},
                {"programId", "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"},
                {"uiTokenAmount", {{"amount", amount}, {"decimals", 6}, {"uiAmountString", "0"}}}};
  if (!owner.is_null()) entry["owner"] = owner;
  return entry;
}

TEST(SolanaChainValues, TheTokenChangeSumsTheOwnersAccountsOfTheMintOnly) {
  // A buy: the curve pays out, the wallet's account grows, a second wallet
  // account is opened, and a balance of another mint stays out of the sum.
  const json meta = {
      {"err", nullptr},
      {"preTokenBalances",
       {token_balance(1, kMint, kWallet, "100"), token_balance(2, kMint, kCurve, "999000"),
        token_balance(3, kOtherMint, kWallet, "77")}},
      {"postTokenBalances",
       {token_balance(1, kMint, kWallet, "250"), token_balance(2, kMint, kCurve, "998845"),
        token_balance(3, kOtherMint, kWallet, "0"), token_balance(4, kMint, kWallet, "5")}}};
  const auto wallet = token_balance_change(meta, kWallet, kMint);
  EXPECT_EQ(wallet.before, 100u);
  EXPECT_EQ(wallet.after, 255u);
  const auto curve = token_balance_change(meta, kCurve, kMint);
  EXPECT_EQ(curve.before, 999000u);
  EXPECT_EQ(curve.after, 998845u);
  // Nothing of the mint before or after: a change of nothing, not an error.
  const auto none = token_balance_change(
      json{{"preTokenBalances", json::array()}, {"postTokenBalances", json::array()}}, kWallet, kMint);
  EXPECT_EQ(none.before, 0u);
  EXPECT_EQ(none.after, 0u);

  // Another mint's balance without an owner cannot be the wallet's balance of this one.
  const json other_without_owner = {{"preTokenBalances", json::array({token_balance(3, kOtherMint, nullptr, "1")})},
                                    {"postTokenBalances", json::array()}};
  EXPECT_EQ(token_balance_change(other_without_owner, kWallet, kMint).before, 0u);
}

TEST(SolanaChainValues, ATokenChangeThatCannotBeReadIsRefused) {
  auto meta = [](json pre, json post) { return json{{"preTokenBalances", pre}, {"postTokenBalances", post}}; };
  const std::vector<std::pair<const char*, json>> cases = {
      {"no pre balances", json{{"postTokenBalances", json::array()}}},
      {"post balances null", meta(json::array(), nullptr)},
      {"balances not a list", meta(json::object(), json::array())},
      // Left out it could hide the wallet's tokens: refused rather than counted as none.
      {"the mint's balance without an owner", meta(json::array(), json::array({token_balance(1, kMint, nullptr, "5")}))},
      {"an amount as a number", meta(json::array(), json::array({token_balance(1, kMint, kWallet, 5)}))},
      {"an entry without amount",
       meta(json::array(), json::array({{{"accountIndex", 1}, {"mint", kMint}, {"owner", kWallet}, {"uiTokenAmount", json::object()}}}))},
      {"an entry that is text", meta(json::array(), json::array({"x"}))},
      {"a sum past 64 bits",
       meta(json::array(), {token_balance(1, kMint, kWallet, "18446744073709551615"), token_balance(4, kMint, kWallet, "1")})},
      {"meta not an object", json::array()},
  };
  for (const auto& [name, m] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(token_balance_change(m, kWallet, kMint), std::invalid_argument);
  }
}

}  // namespace
}  // namespace krv::solana

namespace krv::solana {
namespace {

// A real pump buy (mainnet, September 2024; tests/fixtures/real/parsed-buy-txn.json, from
// Tee-py/solana-txn-parser, MIT): the buyer opened its token account in the buy, and the
// 2,039,280 lamports it put in are the account's rent, not the tokens' cost.
TEST(SolanaChainValues, TheRentOfAnAccountTheTransactionOpenedIsToldApart) {
  std::ifstream file(std::filesystem::path(KRV_TESTS_DIR) / "fixtures/real/parsed-buy-txn.json");
  const json tx = json::parse(file);
  const json& meta = tx.at("meta");
  std::vector<std::string> keys;
  for (const json& k : tx.at("transaction").at("message").at("accountKeys")) keys.push_back(k.at("pubkey"));
  const std::string buyer = "4SrXdKFYoiUfYzWN7YV8kdJ2TkZieDmjVCEJg4mTAun6";
  const std::string mint = "FstBRGMkNKf4wNvfieYUPS9YsbNoQJMCh6v89zajpump";
  EXPECT_EQ(opened_account_rent(meta, buyer, mint), 2'039'280u);
  EXPECT_EQ(wallet_sol_change(meta, keys, buyer), 30'129'394 - 115'657'476);
  EXPECT_EQ(token_balance_change(meta, buyer, mint).after, 724'879'458'841u);
  // The curve's account held the mint before: nothing opened for it.
  EXPECT_EQ(opened_account_rent(meta, "BtMzrjEpmLTk4ZGdaS9VVp1jfneoyc1AWsU8ko7ffnug", mint), 0u);
  // An account that held the mint before the transaction is not one it opened.
  json again = meta;
  again["preTokenBalances"].push_back(again["postTokenBalances"][0]);
  EXPECT_EQ(opened_account_rent(again, buyer, mint), 0u);
}

}  // namespace
}  // namespace krv::solana
