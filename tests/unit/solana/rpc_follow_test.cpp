// The calls that follow a transaction after it is sent, and the reads that check
// it before it is signed, against a local node: the params each call sends, what
// it reads from a good answer, and every answer it cannot use as an RpcError.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/solana/base64.h"
#include "engine/solana/rpc_client.h"
#include "unit/solana/rpc_fixture.h"
#include "unit/support/fake_rpc.h"

namespace krv::solana {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace unit;

constexpr const char* kWallet = "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr";
constexpr const char* kMint = "So11111111111111111111111111111111111111112";
constexpr const char* kTokenAccount = "DHrYnCzxJioGLfM2qMZDY7Wa9QoS2n5P1qEFWFkVKpMX";
constexpr const char* kBlockhash = "2m2oqbCUCfHAdMtgpkp4DwmA9SDTnwkVgyebayvYL5ae";
constexpr const char* kSig1 =
    "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";
constexpr const char* kSig2 =
    "4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi3d8TszdF9Zc7Kk6ZEx4ApR9Ti5jPzhHkjFqm8M6q1Edw7";

const std::vector<std::uint8_t> kWire = {0x01, 0x00, 0xFF, 0x80, 0x7F, 0x10};

class RpcFollowTest : public testing::RpcFixture {
 protected:
  template <class T>
  using Call = std::function<asio::awaitable<T>(RpcClient&)>;

  // What `call` gives against a node that answers it with `result`; `seen` gets the request.
  template <class T>
  T against(const json& result, Call<T> call, json* seen = nullptr) {
    FakeRpcServer node(io, [&](const json& req) { return rpc_result(req, result); });
    RpcClient client(http, node.url());
    T out = run_to_end(io, call(client));
    if (seen) *seen = node.requests.at(0);
    return out;
  }

  // The message of the RpcError that `call` throws against a node answering `reply`.
  template <class T>
  std::string error_against(const RpcReply& reply, Call<T> call) {
    FakeRpcServer node(io, [&](const json&) { return reply; });
    RpcClient client(http, node.url());
    return error_of(call(client));
  }
};

json status(std::uint64_t slot, json confirmations, json err, json level) {
  json out = {{"slot", slot}, {"confirmations", confirmations}, {"err", err}, {"status", {{"Ok", nullptr}}}};
  if (!level.is_null()) out["confirmationStatus"] = level;
  return out;
}

// A jsonParsed token account as simulateTransaction and getAccountInfo give it.
json token_account(const std::string& amount) {
  return {{"lamports", 2039280},
          {"owner", "TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb"},
          {"executable", false},
          {"rentEpoch", 0},
          {"space", 170},
          {"data",
           {{"program", "spl-token-2022"},
            {"space", 170},
            {"parsed",
             {{"type", "account"},
              {"info",
               {{"isNative", false},
                {"mint", kMint},
                {"owner", kWallet},
                {"state", "initialized"},
                {"tokenAmount", {{"amount", amount}, {"decimals", 6}, {"uiAmountString", "1"}}}}}}}}}};
}

// --- Every new call: its params, and the node's failures common to all of them.

// The call's result dropped, so that calls of every kind fit one table. Arguments
// are taken before the first suspension, so none dangles.
template <class T>
asio::awaitable<void> discard(asio::awaitable<T> task) {
  co_await std::move(task);
}

struct CallCase {
  const char* name;
  std::function<asio::awaitable<void>(RpcClient&)> call;
  const char* method;
  json params;
  json good_result;  // a result the call reads without complaint
};

std::vector<CallCase> call_cases() {
  const json sim_ok = with_context({{"err", nullptr}, {"logs", json::array()}, {"accounts", {nullptr}},
                                    {"unitsConsumed", 1}});
  const json tx_found = {{"slot", 5},
                         {"meta", {{"err", nullptr}}},
                         {"transaction", {{"message", {{"accountKeys", {kWallet}}}}}}};
  return {
      {"statuses",
       [](RpcClient& c) { return discard(c.get_signature_statuses({kSig1, kSig2})); },
       "getSignatureStatuses", json::array({json::array({kSig1, kSig2}), {{"searchTransactionHistory", false}}}),
       with_context(json::array({nullptr, nullptr}))},
      {"statuses from history",
       [](RpcClient& c) { return discard(c.get_signature_statuses({kSig1}, true)); },
       "getSignatureStatuses", json::array({json::array({kSig1}), {{"searchTransactionHistory", true}}}),
       with_context(json::array({nullptr}))},
      {"block height",
       [](RpcClient& c) { return discard(c.get_block_height()); },
       "getBlockHeight", json::array({{{"commitment", "confirmed"}}}), 7},
      {"block height at the node's default",
       [](RpcClient& c) { return discard(c.get_block_height(Commitment::node_default)); },
       "getBlockHeight", json::array(), 7},
      {"block height processed",
       [](RpcClient& c) { return discard(c.get_block_height(Commitment::processed)); },
       "getBlockHeight", json::array({{{"commitment", "processed"}}}), 7},
      {"blockhash valid",
       [](RpcClient& c) { return discard(c.is_blockhash_valid(kBlockhash)); },
       "isBlockhashValid", json::array({kBlockhash, {{"commitment", "confirmed"}}}), with_context(true)},
      {"latest blockhash",
       [](RpcClient& c) { return discard(c.get_latest_blockhash()); },
       "getLatestBlockhash", json::array({{{"commitment", "confirmed"}}}),
       with_context({{"blockhash", kBlockhash}, {"lastValidBlockHeight", 9}})},
      {"simulation",
       [](RpcClient& c) { return discard(c.simulate_transaction(kWire, {kWallet})); },
       "simulateTransaction",
       json::array({base64_encode(kWire),
                    {{"encoding", "base64"},
                     {"sigVerify", false},
                     {"replaceRecentBlockhash", false},
                     {"commitment", "confirmed"},
                     {"accounts", {{"encoding", "jsonParsed"}, {"addresses", {kWallet}}}}}}),
       sim_ok},
      {"transaction",
       [](RpcClient& c) { return discard(c.get_transaction(kSig1)); },
       "getTransaction",
       json::array({kSig1, {{"encoding", "json"}, {"maxSupportedTransactionVersion", 0}, {"commitment", "confirmed"}}}),
       tx_found},
      {"token accounts",
       [](RpcClient& c) { return discard(c.get_token_accounts(kWallet, kMint)); },
       "getTokenAccountsByOwner",
       json::array({kWallet, {{"mint", kMint}}, {{"encoding", "jsonParsed"}, {"commitment", "confirmed"}}}),
       with_context(json::array())},
      {"balance, confirmed",
       [](RpcClient& c) { return discard(c.get_balance(kWallet, Commitment::confirmed)); },
       "getBalance", json::array({kWallet, {{"commitment", "confirmed"}}}), with_context(1)},
      {"token account, confirmed",
       [](RpcClient& c) { return discard(c.get_account_info_parsed(kTokenAccount, Commitment::confirmed)); },
       "getAccountInfo", json::array({kTokenAccount, {{"encoding", "jsonParsed"}, {"commitment", "confirmed"}}}),
       with_context(nullptr)},
      {"token balance, confirmed",
       [](RpcClient& c) { return discard(c.get_token_balance(kWallet, kMint, Commitment::confirmed)); },
       "getTokenAccountsByOwner",
       json::array({kWallet, {{"mint", kMint}}, {{"encoding", "jsonParsed"}, {"commitment", "confirmed"}}}),
       with_context(json::array())},
      {"send",
       [](RpcClient& c) { return discard(c.send_transaction(kWire)); },
       "sendTransaction", json::array({base64_encode(kWire), {{"encoding", "base64"}, {"skipPreflight", true}, {"maxRetries", 0}}}),
       kSig1},
  };
}

TEST_F(RpcFollowTest, EachCallSendsTheParamsTheNodeExpects) {
  for (const auto& c : call_cases()) {
    SCOPED_TRACE(c.name);
    FakeRpcServer node(io, [&](const json& req) { return rpc_result(req, c.good_result); });
    RpcClient client(http, node.url());
    EXPECT_NO_THROW(run_to_end(io, c.call(client)));
    ASSERT_EQ(node.requests.size(), 1u);
    EXPECT_EQ(node.requests[0].at("method"), c.method);
    EXPECT_EQ(node.requests[0].at("params"), c.params);
  }
}

TEST_F(RpcFollowTest, EachCallTurnsAnAnswerItCannotUseIntoAnRpcError) {
  struct Failure {
    const char* name;
    std::function<RpcReply(const json& req)> reply;
    std::string expected_start;  // "" for the call's own "RPC <method>: "
  };
  const std::vector<Failure> failures = {
      {"node error object", [](const json& req) { return rpc_error(req, -32005, "Node is behind by 42 slots"); },
       "RPC error -32005: Node is behind by 42 slots"},
      {"a proxy's error page", [](const json&) { return RpcReply{502, "<html><body>Bad Gateway</body></html>"}; }, ""},
      {"an empty object", [](const json&) { return RpcReply{200, "{}"}; }, ""},
      {"neither result nor error", [](const json&) { return RpcReply{200, R"({"jsonrpc":"2.0","id":1})"}; }, ""},
      {"a result of the wrong type", [](const json& req) { return rpc_result(req, json::array({"x"})); }, ""},
  };
  for (const auto& c : call_cases()) {
    for (const auto& f : failures) {
      SCOPED_TRACE(std::string(c.name) + ": " + f.name);
      FakeRpcServer node(io, f.reply);
      RpcClient client(http, node.url());
      const std::string message = error_of(c.call(client));
      const std::string start = f.expected_start.empty() ? std::string("RPC ") + c.method + ": " : f.expected_start;
      EXPECT_EQ(message.rfind(start, 0), 0u) << message;
    }
  }
}

TEST_F(RpcFollowTest, EachCallToAnUnreachableNodeIsAnRpcErrorWithoutTheAddressSecret) {
  const std::string dead = dead_address(io);
  RpcClient client(http, dead + "/rpc?api-key=SECRET-KEY-123");
  for (const auto& c : call_cases()) {
    SCOPED_TRACE(c.name);
    const std::string message = error_of(c.call(client));
    EXPECT_EQ(message.rfind(std::string("RPC ") + c.method + ": POST " + dead, 0), 0u) << message;
    EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
  }
}

// --- getSignatureStatuses

TEST_F(RpcFollowTest, StatusesComeBackOnePerSignatureInOrder) {
  const json failure = {{"InstructionError", json::array({2, {{"Custom", 6001}}})}};
  const json value = json::array({nullptr, status(310, 1, nullptr, "confirmed"), status(300, nullptr, failure, "finalized"),
                                  status(311, 0, nullptr, nullptr)});
  FakeRpcServer node(io, [&](const json& req) { return rpc_result(req, with_context(value)); });
  RpcClient client(http, node.url());
  const auto statuses = run_to_end(io, client.get_signature_statuses({kSig1, kSig2, kSig1, kSig2}));

  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_FALSE(statuses[0].has_value());  // not seen yet
  ASSERT_TRUE(statuses[1] && statuses[2] && statuses[3]);
  EXPECT_EQ(statuses[1]->slot, 310u);
  EXPECT_EQ(statuses[1]->confirmations, std::optional<std::uint64_t>(1));
  EXPECT_TRUE(statuses[1]->err.is_null());
  EXPECT_EQ(statuses[1]->confirmation_status, "confirmed");
  // Rooted: no count of confirmations any more, and the program's error as the node wrote it.
  EXPECT_EQ(statuses[2]->confirmations, std::nullopt);
  EXPECT_EQ(statuses[2]->err, failure);
  EXPECT_EQ(statuses[2]->confirmation_status, "finalized");
  EXPECT_EQ(statuses[3]->confirmation_status, "");
}

TEST_F(RpcFollowTest, NoSignaturesAskNothingAndTooManyAreRefusedBeforeAnyCall) {
  FakeRpcServer node(io, [](const json& req) { return rpc_result(req, with_context(json::array())); });
  RpcClient client(http, node.url());
  EXPECT_TRUE(run_to_end(io, client.get_signature_statuses({})).empty());
  const std::vector<std::string> too_many(RpcClient::kMaxSignatureStatuses + 1, kSig1);
  EXPECT_THROW(run_to_end(io, client.get_signature_statuses(too_many)), std::invalid_argument);
  EXPECT_TRUE(node.requests.empty());
}

TEST_F(RpcFollowTest, StatusesThatCannotBeReadAreRpcErrors) {
  const std::vector<std::pair<const char*, json>> cases = {
      {"fewer statuses than signatures", with_context(json::array({nullptr}))},
      {"more statuses than signatures", with_context(json::array({nullptr, nullptr, nullptr}))},
      {"value not a list", with_context(json::object())},
      {"no value", json{{"context", {{"slot", 1}}}}},
      {"a status that is a number", with_context(json::array({nullptr, 5}))},
      {"no slot", with_context(json::array({nullptr, {{"err", nullptr}, {"confirmationStatus", "confirmed"}}}))},
      {"a negative slot", with_context(json::array({nullptr, {{"slot", -1}, {"confirmationStatus", "confirmed"}}}))},
      {"confirmations as text", with_context(json::array({nullptr, status(1, "1", nullptr, "confirmed")}))},
      {"an unknown level", with_context(json::array({nullptr, status(1, 1, nullptr, "rooted")}))},
      {"a level that is no text", with_context(json::array({nullptr, status(1, 1, nullptr, 2)}))},
  };
  for (const auto& [name, result] : cases) {
    SCOPED_TRACE(name);
    const std::string message = error_against<std::vector<std::optional<SignatureStatus>>>(
        rpc_result({{"id", 1}}, result), [](RpcClient& c) { return c.get_signature_statuses({kSig1, kSig2}); });
    EXPECT_EQ(message.rfind("RPC getSignatureStatuses: ", 0), 0u) << message;
  }
}

// --- getBlockHeight, isBlockhashValid, getLatestBlockhash

TEST_F(RpcFollowTest, BlockHeightAndBlockhashAnswersAreRead) {
  EXPECT_EQ(against<std::uint64_t>(298765432, [](RpcClient& c) { return c.get_block_height(); }), 298765432u);
  EXPECT_TRUE(against<bool>(with_context(true), [](RpcClient& c) { return c.is_blockhash_valid(kBlockhash); }));
  EXPECT_FALSE(against<bool>(with_context(false), [](RpcClient& c) { return c.is_blockhash_valid(kBlockhash); }));
  const auto latest = against<LatestBlockhash>(
      with_context({{"blockhash", kBlockhash}, {"lastValidBlockHeight", 298765582}}),
      [](RpcClient& c) { return c.get_latest_blockhash(); });
  EXPECT_EQ(latest.blockhash, kBlockhash);
  EXPECT_EQ(latest.last_valid_block_height, 298765582u);
}

TEST_F(RpcFollowTest, BlockHeightAndBlockhashAnswersThatCannotBeReadAreRpcErrors) {
  const Call<void> height = [](RpcClient& c) { return discard(c.get_block_height()); };
  const Call<void> valid = [](RpcClient& c) { return discard(c.is_blockhash_valid(kBlockhash)); };
  const Call<void> latest = [](RpcClient& c) { return discard(c.get_latest_blockhash()); };
  struct Case {
    const char* name;
    const Call<void>& call;
    json result;
  };
  const std::vector<Case> cases = {
      {"height below zero", height, -1},
      {"height with a fraction", height, 1.5},
      {"height as text", height, "298765432"},
      {"height null", height, nullptr},
      {"validity as text", valid, with_context("true")},
      {"validity as a number", valid, with_context(1)},
      {"validity without value", valid, json{{"context", {{"slot", 1}}}}},
      {"validity not in a context", valid, true},
      {"latest without value", latest, json{{"context", {{"slot", 1}}}}},
      {"latest without blockhash", latest, with_context({{"lastValidBlockHeight", 9}})},
      {"latest blockhash not base58", latest, with_context({{"blockhash", "0OIl"}, {"lastValidBlockHeight", 9}})},
      {"latest blockhash too short", latest, with_context({{"blockhash", "2m2oqbCU"}, {"lastValidBlockHeight", 9}})},
      {"latest without height", latest, with_context({{"blockhash", kBlockhash}})},
      {"latest height as text", latest, with_context({{"blockhash", kBlockhash}, {"lastValidBlockHeight", "9"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(error_against<void>(rpc_result({{"id", 1}}, c.result), c.call), "");
  }
}

// --- simulateTransaction

TEST_F(RpcFollowTest, SimulationGivesErrLogsUnitsAndEachRequestedAccountsState) {
  const json wallet_after = {{"lamports", 899995000}, {"owner", "11111111111111111111111111111111"},
                             {"data", json::array({"", "base64"})}, {"executable", false}, {"space", 0}};
  const json value = {{"err", nullptr},
                      {"logs", {"Program ComputeBudget111111111111111111111111111111 invoke [1]", "Program log: ok"}},
                      {"accounts", {wallet_after, token_account("123456789"), nullptr}},
                      {"unitsConsumed", 61234},
                      {"returnData", nullptr}};
  const auto sim = against<SimulationResult>(with_context(value), [](RpcClient& c) {
    return c.simulate_transaction(kWire, {kWallet, kTokenAccount, kMint});
  });
  EXPECT_TRUE(sim.err.is_null());
  EXPECT_EQ(sim.logs, (std::vector<std::string>{"Program ComputeBudget111111111111111111111111111111 invoke [1]",
                                                "Program log: ok"}));
  ASSERT_EQ(sim.accounts.size(), 3u);
  EXPECT_EQ(account_lamports(sim.accounts[0]), 899995000u);
  EXPECT_EQ(token_account_amount(sim.accounts[1]), 123456789u);
  EXPECT_TRUE(sim.accounts[2].is_null());
  EXPECT_EQ(sim.units_consumed, std::optional<std::uint64_t>(61234));
}

TEST_F(RpcFollowTest, AFailedSimulationKeepsItsErrorAndHasNoAccountStates) {
  const json err = {{"InstructionError", json::array({3, {{"Custom", 6001}}})}};
  const auto sim = against<SimulationResult>(
      with_context({{"err", err}, {"logs", {"Program log: Error: slippage"}}, {"accounts", nullptr},
                    {"unitsConsumed", nullptr}}),
      [](RpcClient& c) { return c.simulate_transaction(kWire, {kWallet, kTokenAccount}); });
  EXPECT_EQ(sim.err, err);
  EXPECT_EQ(sim.logs, std::vector<std::string>{"Program log: Error: slippage"});
  EXPECT_EQ(sim.accounts, (std::vector<json>{nullptr, nullptr}));
  EXPECT_EQ(sim.units_consumed, std::nullopt);

  // A blockhash the node does not know: no logs at all.
  const auto unknown = against<SimulationResult>(
      with_context({{"err", "BlockhashNotFound"}, {"logs", nullptr}, {"accounts", nullptr}}),
      [](RpcClient& c) { return c.simulate_transaction(kWire, {kWallet}); });
  EXPECT_EQ(unknown.err, "BlockhashNotFound");
  EXPECT_TRUE(unknown.logs.empty());
}

TEST_F(RpcFollowTest, ASimulationWithoutAddressesAsksForNoAccounts) {
  json seen;
  const auto sim = against<SimulationResult>(
      with_context({{"err", nullptr}, {"logs", json::array()}, {"accounts", nullptr}}),
      [](RpcClient& c) { return c.simulate_transaction(kWire, {}); }, &seen);
  EXPECT_TRUE(sim.accounts.empty());
  EXPECT_FALSE(seen.at("params").at(1).contains("accounts")) << seen.dump();
}

TEST_F(RpcFollowTest, SimulationsThatCannotBeReadAreRpcErrors) {
  auto value = [](json changes) {
    json v = {{"err", nullptr}, {"logs", json::array()}, {"accounts", {nullptr, nullptr}}, {"unitsConsumed", 5}};
    v.update(changes);
    return with_context(v);
  };
  const std::vector<std::pair<const char*, json>> cases = {
      {"a success without the states asked for", value({{"accounts", nullptr}})},
      {"fewer states than addresses", value({{"accounts", {nullptr}}})},
      {"a state that is text", value({{"accounts", {nullptr, "AAAA"}}})},
      {"accounts not a list", value({{"accounts", {{"a", 1}}}})},
      {"a log that is no text", value({{"logs", {"ok", 5}}})},
      {"logs not a list", value({{"logs", "ok"}})},
      {"units as text", value({{"unitsConsumed", "5"}})},
      {"value not an object", with_context(json::array())},
      {"no value", json{{"context", {{"slot", 1}}}}},
  };
  for (const auto& [name, result] : cases) {
    SCOPED_TRACE(name);
    const std::string message = error_against<SimulationResult>(
        rpc_result({{"id", 1}}, result), [](RpcClient& c) { return c.simulate_transaction(kWire, {kWallet, kTokenAccount}); });
    EXPECT_EQ(message.rfind("RPC simulateTransaction: ", 0), 0u) << message;
  }
}

// --- getTransaction

TEST_F(RpcFollowTest, ATransactionNotFoundIsNothingAndAFoundOneGivesItsMetaAndAllItsKeys) {
  EXPECT_EQ(against<std::optional<ConfirmedTransaction>>(nullptr, [](RpcClient& c) { return c.get_transaction(kSig1); }),
            std::nullopt);

  const json meta = {{"err", nullptr},
                     {"fee", 5000},
                     {"preBalances", {1000000000, 0, 1}},
                     {"postBalances", {899995000, 0, 1}},
                     {"preTokenBalances", json::array()},
                     {"postTokenBalances", json::array()},
                     {"loadedAddresses", {{"writable", {"W1"}}, {"readonly", {"R1", "R2"}}}}};
  const json found = {{"slot", 310},
                      {"blockTime", 1767225600},
                      {"version", 0},
                      {"meta", meta},
                      {"transaction", {{"signatures", {kSig1}},
                                       {"message", {{"accountKeys", {kWallet, kTokenAccount, kMint}},
                                                    {"recentBlockhash", kBlockhash}}}}}};
  const auto tx = against<std::optional<ConfirmedTransaction>>(found, [](RpcClient& c) { return c.get_transaction(kSig1); });
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->slot, 310u);
  EXPECT_EQ(tx->meta, meta);
  // Balances run over the message's keys, then the loaded writable, then the loaded read-only ones.
  EXPECT_EQ(tx->account_keys, (std::vector<std::string>{kWallet, kTokenAccount, kMint, "W1", "R1", "R2"}));
  EXPECT_EQ(wallet_sol_change(tx->meta, tx->account_keys, kWallet), -100005000);
}

TEST_F(RpcFollowTest, TransactionsThatCannotBeReadAreRpcErrors) {
  auto found = [](json changes) {
    json t = {{"slot", 1},
              {"meta", {{"err", nullptr}}},
              {"transaction", {{"message", {{"accountKeys", {kWallet}}}}}}};
    t.update(changes);
    return t;
  };
  const std::vector<std::pair<const char*, json>> cases = {
      {"no meta", found({{"meta", nullptr}})},
      {"meta as text", found({{"meta", "none"}})},
      {"no slot", found({{"slot", nullptr}})},
      {"no transaction", found({{"transaction", nullptr}})},
      {"base64 transaction", found({{"transaction", {"AAAA", "base64"}}})},
      {"keys not a list", found({{"transaction", {{"message", {{"accountKeys", kWallet}}}}}})},
      {"a key that is no text", found({{"transaction", {{"message", {{"accountKeys", {kWallet, 1}}}}}}})},
      {"loaded addresses not an object", found({{"meta", {{"err", nullptr}, {"loadedAddresses", "x"}}}})},
      {"loaded writable not a list",
       found({{"meta", {{"err", nullptr}, {"loadedAddresses", {{"writable", "x"}, {"readonly", json::array()}}}}}})},
  };
  for (const auto& [name, result] : cases) {
    SCOPED_TRACE(name);
    const std::string message = error_against<std::optional<ConfirmedTransaction>>(
        rpc_result({{"id", 1}}, result), [](RpcClient& c) { return c.get_transaction(kSig1); });
    EXPECT_EQ(message.rfind("RPC getTransaction: ", 0), 0u) << message;
  }
}

// --- getTokenAccountsByOwner for the account addresses

TEST_F(RpcFollowTest, TokenAccountsAreTheOwnersAccountAddresses) {
  const json two = json::array({{{"pubkey", kTokenAccount}, {"account", token_account("1")}},
                                {{"pubkey", kMint}, {"account", token_account("0")}}});
  EXPECT_EQ(against<std::vector<std::string>>(with_context(two),
                                              [](RpcClient& c) { return c.get_token_accounts(kWallet, kMint); }),
            (std::vector<std::string>{kTokenAccount, kMint}));
  EXPECT_TRUE(against<std::vector<std::string>>(with_context(json::array()), [](RpcClient& c) {
                return c.get_token_accounts(kWallet, kMint);
              }).empty());

  const std::vector<std::pair<const char*, json>> unreadable = {
      {"no pubkey", json::array({{{"account", token_account("1")}}})},
      {"a pubkey that is no address", json::array({{{"pubkey", "not-an-address"}}})},
      {"a pubkey as a number", json::array({{{"pubkey", 5}}})},
      {"an entry that is text", json::array({kTokenAccount})},
  };
  for (const auto& [name, value] : unreadable) {
    SCOPED_TRACE(name);
    const std::string message = error_against<std::vector<std::string>>(
        rpc_result({{"id", 1}}, with_context(value)), [](RpcClient& c) { return c.get_token_accounts(kWallet, kMint); });
    EXPECT_EQ(message.rfind("RPC getTokenAccountsByOwner: ", 0), 0u) << message;
  }
}

// --- sendTransaction: only a signature under `result` counts as sent.

TEST_F(RpcFollowTest, SendIsAnErrorForAnyAnswerButASignature) {
  const std::vector<std::pair<const char*, RpcReply>> cases = {
      {"a proxy's 502 page", {502, "<html><head><title>502 Bad Gateway</title></head></html>"}},
      {"an empty object", {200, "{}"}},
      {"neither result nor error", {200, R"({"jsonrpc":"2.0","id":1})"}},
      {"a signature under an error status", {500, json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", kSig1}}.dump()}},
      {"result null", rpc_result({{"id", 1}}, nullptr)},
      {"result a number", rpc_result({{"id", 1}}, 42)},
      {"result an object", rpc_result({{"id", 1}}, {{"signature", kSig1}})},
      {"result the text None", rpc_result({{"id", 1}}, "None")},
      {"result not base58", rpc_result({{"id", 1}}, "0x1234")},
      {"result an address, not a signature", rpc_result({{"id", 1}}, kWallet)},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    const std::string message =
        error_against<std::string>(reply, [](RpcClient& c) { return c.send_transaction(kWire); });
    EXPECT_EQ(message.rfind("RPC sendTransaction: ", 0), 0u) << message;
  }
  EXPECT_EQ(against<std::string>(kSig1, [](RpcClient& c) { return c.send_transaction(kWire); }), kSig1);
}

}  // namespace
}  // namespace krv::solana
