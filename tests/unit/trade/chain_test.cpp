// Wallet and chain access against a local JSON-RPC node: the shared client, the
// wallet balance and the freeze-authority test with the records they write.

#include "engine/trade/assessment.h"
#include "engine/trade/wallet.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/base/settings.h"
#include "engine/net/tls.h"
#include "engine/run/runtime.h"
#include "engine/solana/keypair.h"
#include "engine/solana/rpc_client.h"
#include "engine/trade/engine.h"
#include "unit/support/engine_fixture.h"
#include "unit/support/fake_rpc.h"

namespace krv {
namespace {

using nlohmann::json;
using unit::dead_address;
using unit::FakeRpcServer;
using unit::Record;
using unit::rpc_error;
using unit::rpc_result;
using unit::run_to_end;
using unit::RpcReply;
using unit::with_context;

constexpr const char* kMint = "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr";
constexpr const char* kAuthority = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";

// One wallet in its three text forms, made with @solana/web3.js
// (Keypair.fromSeed and bs58), so the expected address does not come from the engine.
const std::string kWalletSecret =
    "32CG1eAQZUNwfd9jxUMYsEUmPWMBeSmzsBbLJkuCCLvgBnR9Hgr1kHQemNkPEoekyHNu4jcK7zWfVAxWXQq4tG5N";
const std::string kWalletSeed = "7oWcYcqSNZ26ZWQeJQQMpidYAKJiYqQAWKHjmSkyuiJt";
const std::string kWalletAddress = "CYqUmPZzeAqyHsWMgd5ntMPGuuWnbVgdKW6uP2eqvBqJ";

// Each test starts its engines itself, on one log.
class ChainTest : public ::testing::Test, public unit::EngineFixture {
 protected:
  ChainTest() : EngineFixture(no_engine) {}
};

TEST_F(ChainTest, TheOneClientFollowsTheAddressRule) {
  struct Case {
    const char* name;
    std::string rpc;
    const char* address;
  };
  const std::vector<Case> cases = {
      {"empty rpc", "", "https://default.example"},
      {"rpc set", "https://node.example/?api-key=k", "https://node.example/?api-key=k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.RPC = c.rpc;
    s.endpoints.solana_rpc = "https://default.example";
    EXPECT_EQ(rpc_address(s), c.address);
    EXPECT_EQ(start(s).client.url(), c.address);
  }
}

TEST_F(ChainTest, WalletKeyIsReadAsBase58KeyPairOrAsDecodedSeedBytes) {
  Settings s;
  for (const std::string& key : {kWalletSecret, kWalletSeed}) {
    s.PRIVATE_KEY_STR = key;
    EXPECT_EQ(load_wallet_keypair(s).public_key_base58(), kWalletAddress);
  }
}

TEST_F(ChainTest, WalletBalance) {
  struct Case {
    const char* name;
    std::string key;
    std::function<RpcReply(const json&)> node;  // nullptr: nothing listens
    std::optional<double> balance;
    const char* warning;  // the start of the warning; nullptr: no record at all
    bool key_read;        // the key was read, so the node was asked
  };
  auto balance_of = [](json lamports) {
    return [lamports](const json& req) { return rpc_result(req, with_context(lamports)); };
  };
  const std::string not_a_key = "3vQB7B6MrGQZaxCuFg4oh";  // base58, but 15 bytes
  const std::vector<Case> cases = {
      {"64-byte key pair", kWalletSecret, balance_of(1'500'000'000), 1.5, nullptr, true},
      {"32-byte seed", kWalletSeed, balance_of(2'000'000'001), 2.000000001, nullptr, true},
      {"0 lamports is a balance", kWalletSecret, balance_of(0), 0.0, nullptr, true},
      {"no value", kWalletSecret, balance_of(nullptr), std::nullopt, nullptr, true},
      {"empty key", "", balance_of(1), std::nullopt, nullptr, false},
      {"key neither reading accepts", not_a_key, balance_of(1), std::nullopt, "[WALLET] Failed to fetch balance: ", false},
      {"key with characters outside base58", "0OIl+/" + not_a_key, balance_of(1), std::nullopt,
       "[WALLET] Failed to fetch balance: ", false},
      {"node error", kWalletSecret, [](const json& req) { return rpc_error(req, -32005, "Node is behind"); },
       std::nullopt, "[WALLET] Failed to fetch balance: RPC error -32005: Node is behind", true},
      {"unreachable node", kWalletSecret, nullptr, std::nullopt, "[WALLET] Failed to fetch balance: RPC getBalance: ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    std::optional<FakeRpcServer> node;
    Settings s;
    s.PRIVATE_KEY_STR = c.key;
    if (c.node) {
      node.emplace(io, c.node);
      s.RPC = node->url();
    } else {
      s.RPC = dead_address(io);
    }
    Engine& e = start(s);

    EXPECT_EQ(run_to_end(io, get_wallet_sol_balance(e)), c.balance);

    const auto written = records();
    if (c.warning) {
      ASSERT_EQ(written.size(), 1u);
      EXPECT_EQ(written[0].level, "WARNING");
      EXPECT_EQ(written[0].message.rfind(c.warning, 0), 0u) << written[0].message;
      if (!c.key.empty()) {
        EXPECT_EQ(written[0].message.find(c.key), std::string::npos);
      }
    } else {
      EXPECT_EQ(written, std::vector<Record>{});
    }
    if (node) {
      ASSERT_EQ(node->requests.size(), c.key_read ? 1u : 0u);
      if (c.key_read) {
        EXPECT_EQ(node->requests[0].at("method"), "getBalance");
        EXPECT_EQ(node->requests[0].at("params"), json::array({kWalletAddress, {{"commitment", "confirmed"}}}));
      }
    }
  }
}

// The freeze test's plan shortened to three reads (0.3 s, the shortest first wait, then 10 ms).
EngineProfile quick_reads() {
  EngineProfile p = ELITE;
  p.dex_initial_delay = 0.3;
  p.early_entry_boost = 0;
  p.dex_retry_schedule = {0.01};
  return p;
}

json account_with(json data) {
  return json{{"data", std::move(data)}, {"executable", false}, {"lamports", 1461600}, {"owner", "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"}};
}

json mint_info(json freeze) {
  return json{{"program", "spl-token"},
              {"parsed",
               {{"type", "mint"},
                {"info",
                 {{"decimals", 6}, {"freezeAuthority", std::move(freeze)}, {"isInitialized", true},
                  {"mintAuthority", nullptr}, {"supply", "1000000000000000"}}}}},
              {"space", 82}};
}

// Each read's answer in turn: an account, null (none yet), or a node error.
struct Reads {
  std::vector<std::optional<json>> answers;  // nothing: a node error; the last one repeats
  RpcReply operator()(const json& req) {
    const std::optional<json>& a = answers[std::min(next++, answers.size() - 1)];
    return a ? rpc_result(req, with_context(*a)) : rpc_error(req, -32005, "Node is behind");
  }
  std::size_t next = 0;
};

TEST_F(ChainTest, FreezeAuthority) {
  const std::string failed = std::string("[RUG-CHECK] Failed to check freeze auth for ") + kMint + ": ";
  const std::string detected = std::string("[RUG-CHECK] ⚠️ Freeze Authority DETECTED for 7GCihg! (Auth: ") + kAuthority + ")";
  const std::string not_yet = "[RUG-CHECK] No mint account for 7GCihg at confirmed yet";
  struct Case {
    const char* name;
    std::string mint;
    std::optional<json> value;  // the account; nothing: nothing listens
    FreezeCheck found;
    std::vector<std::string> records;  // the start of each, in order
  };
  const std::vector<Case> cases = {
      {"with a freeze authority", kMint, account_with(mint_info(kAuthority)), FreezeCheck::Authority, {detected}},
      {"freeze authority null", kMint, account_with(mint_info(nullptr)), FreezeCheck::None, {}},
      {"freeze authority empty", kMint, account_with(mint_info("")), FreezeCheck::None, {}},
      {"raw account bytes", kMint, account_with(json::array({"AQAAAA==", "base64"})), FreezeCheck::None, {}},
      {"empty parsed part", kMint, account_with(json{{"parsed", json::object()}}), FreezeCheck::None, {}},
      {"parsed part without info", kMint, account_with(json{{"parsed", {{"type", "mint"}}}}), FreezeCheck::None, {}},
      // Never "no freeze authority" on a guess: three reads, then the token is rejected.
      {"no such account", kMint, json(nullptr), FreezeCheck::Unreadable, {not_yet, not_yet, not_yet}},
      {"parsed part that is not a mapping", kMint, account_with(json{{"parsed", "mint"}}), FreezeCheck::Unreadable,
       {failed, failed, failed}},
      {"unreachable node", kMint, std::nullopt, FreezeCheck::Unreadable,
       {failed + "RPC getAccountInfo: POST http://127.0.0.1:", failed, failed}},
      {"mint that is not an address", "not-a-mint!", json(nullptr), FreezeCheck::Unreadable,
       std::vector<std::string>(3, "[RUG-CHECK] Failed to check freeze auth for not-a-mint!: ")},
  };
  const EngineProfile quick = quick_reads();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    std::optional<FakeRpcServer> node;
    Settings s;
    if (c.value) {
      node.emplace(io, [&](const json& req) { return rpc_result(req, with_context(*c.value)); });
      s.RPC = node->url();
    } else {
      s.RPC = dead_address(io);
    }
    Engine& e = start(s);
    e.ENGINE = &quick;

    EXPECT_EQ(run_to_end(io, check_freeze_authority(e, c.mint)), c.found);

    const auto written = records();
    ASSERT_EQ(written.size(), c.records.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
      EXPECT_EQ(written[i].level, c.records[i] == not_yet ? "INFO" : "WARNING");
      EXPECT_EQ(written[i].message.rfind(c.records[i], 0), 0u) << written[i].message;
    }
    if (!node) continue;
    if (c.mint != kMint) {
      EXPECT_EQ(node->requests.size(), 0u);  // refused before asking
      continue;
    }
    ASSERT_EQ(node->requests.size(), c.found == FreezeCheck::Unreadable ? 3u : 1u);
    // At confirmed: a mint minutes old may not be finalized yet.
    EXPECT_EQ(node->requests[0].at("method"), "getAccountInfo");
    EXPECT_EQ(node->requests[0].at("params"),
              json::array({kMint, {{"encoding", "jsonParsed"}, {"commitment", "confirmed"}}}));
  }
}

// A read that fails, or finds no account yet, is made again; the first that succeeds decides.
// The records are compared whole: the node's API key is in none of them.
TEST_F(ChainTest, AFreezeReadIsMadeAgainUntilOneSucceeds) {
  const std::string node_error = std::string("[RUG-CHECK] Failed to check freeze auth for ") + kMint +
                                 ": RPC error -32005: Node is behind";
  struct Case {
    const char* name;
    Reads reads;
    FreezeCheck found;
    std::vector<Record> records;
  };
  std::vector<Case> cases = {
      {"an error, then no authority", Reads{{std::nullopt, account_with(mint_info(nullptr))}}, FreezeCheck::None,
       {{"WARNING", node_error}}},
      {"not found yet, then an authority", Reads{{json(nullptr), account_with(mint_info(kAuthority))}},
       FreezeCheck::Authority,
       {{"INFO", "[RUG-CHECK] No mint account for 7GCihg at confirmed yet"},
        {"WARNING", std::string("[RUG-CHECK] ⚠️ Freeze Authority DETECTED for 7GCihg! (Auth: ") + kAuthority + ")"}}},
      {"an error at every read", Reads{{std::nullopt}}, FreezeCheck::Unreadable,
       {{"WARNING", node_error}, {"WARNING", node_error}, {"WARNING", node_error}}},
  };
  const EngineProfile quick = quick_reads();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    FakeRpcServer node(io, std::ref(c.reads));
    Settings s;
    s.RPC = node.url("/?api-key=SECRETKEY42");  // compared whole below: never in a record
    Engine& e = start(s);
    e.ENGINE = &quick;
    EXPECT_EQ(run_to_end(io, check_freeze_authority(e, kMint)), c.found);
    EXPECT_EQ(records(), c.records);
  }
}

}  // namespace
}  // namespace krv
