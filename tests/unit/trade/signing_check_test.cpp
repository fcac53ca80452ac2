// The check before signing: the buy's and the sale's rules on plain numbers, and the
// check against a local node, with the reads it makes and the refusals it gives.

#include "engine/trade/signing_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/base/settings.h"
#include "engine/base/tasks.h"
#include "engine/solana/base58.h"
#include "engine/solana/base64.h"
#include "engine/solana/keypair.h"
#include "engine/solana/transaction.h"
#include "engine/trade/engine.h"
#include "unit/support/engine_fixture.h"
#include "unit/support/fake_rpc.h"

namespace krv {
namespace {

using nlohmann::json;
using unit::FakeRpcServer;
using unit::rpc_error;
using unit::rpc_result;
using unit::RpcReply;
using unit::run_to_end;
using unit::with_context;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kSol = 1'000'000'000;

// --- The rules

enum class Kind { buy, sale };

struct RuleCase {
  const char* name;
  Kind kind;
  SimulatedChange change;
  std::uint64_t amount;  // the buy's amount, or the sale's minimum out
  std::uint64_t allowance;
  std::optional<std::string> refusal;
};

TEST(SigningRules, BuysAndSales) {
  constexpr std::uint64_t buy = 50'000'000;
  constexpr std::uint64_t allow = 10'000'000;
  constexpr std::uint64_t out = 490'000'000;
  const std::vector<RuleCase> cases = {
      {"buy within the allowance", Kind::buy, {kSol, kSol - 55'005'000, 0, 1000}, buy, allow, std::nullopt},
      {"buy at its amount plus the whole allowance", Kind::buy, {kSol, kSol - 60'000'000, 0, 1}, buy, allow,
       std::nullopt},
      {"buy one lamport over", Kind::buy, {kSol, kSol - 60'000'001, 0, 1}, buy, allow,
       "the simulated buy would take 0.0600 SOL, more than 0.0500 + 0.0100 allowed; not signed"},
      {"buy that sends SOL elsewhere", Kind::buy, {kSol, kSol - 110'000'000, 0, 1000}, buy, allow,
       "the simulated buy would take 0.1100 SOL, more than 0.0500 + 0.0100 allowed; not signed"},
      {"buy that brings no tokens", Kind::buy, {kSol, kSol - 50'005'000, 500, 500}, buy, allow,
       "the simulated buy brings no tokens; not signed"},
      {"buy after which fewer tokens are held", Kind::buy, {kSol, kSol - 50'005'000, 500, 400}, buy, allow,
       "the simulated buy brings no tokens; not signed"},
      {"buy that takes too much and brings nothing: the SOL is told", Kind::buy, {kSol, 0, 0, 0}, buy, allow,
       "the simulated buy would take 1.0000 SOL, more than 0.0500 + 0.0100 allowed; not signed"},
      {"buy after which the wallet holds more SOL", Kind::buy, {kSol, kSol + 1, 0, 1}, buy, allow, std::nullopt},
      {"buy with amount and allowance at the top of the range", Kind::buy, {kMax, 0, 0, 1}, kMax, kMax, std::nullopt},
      {"buy that empties a wallet holding every lamport", Kind::buy, {kMax, 0, 0, 1}, buy, allow,
       "the simulated buy would take 18446744073.7096 SOL, more than 0.0500 + 0.0100 allowed; not signed"},

      {"sale that brings its minimum less the allowance", Kind::sale, {kSol, kSol + 480'000'000}, out, allow,
       std::nullopt},
      {"sale one lamport short", Kind::sale, {kSol, kSol + 479'999'999}, out, allow,
       "the simulated sale would bring 0.4800 SOL, less than 0.4900 expected; not signed"},
      {"sale that brings nothing", Kind::sale, {kSol, kSol}, out, allow,
       "the simulated sale would bring 0.0000 SOL, less than 0.4900 expected; not signed"},
      {"sale that only pays its fee", Kind::sale, {kSol, kSol - 105'000}, out, allow,
       "the simulated sale would take 0.0001 SOL instead of bringing 0.4900; not signed"},
      {"sale that sends SOL elsewhere", Kind::sale, {kSol, kSol - 100'105'000}, out, allow,
       "the simulated sale would take 0.1001 SOL instead of bringing 0.4900; not signed"},
      {"small sale whose fees exceed what it brings", Kind::sale, {kSol, kSol - 5'000'000}, 1'000'000, allow,
       std::nullopt},
      {"sale whose minimum is every lamport", Kind::sale, {kMax, kMax}, kMax, 0,
       "the simulated sale would bring 0.0000 SOL, less than 18446744073.7096 expected; not signed"},
      {"sale from nothing to every lamport", Kind::sale, {0, kMax}, kMax, kMax, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusal = c.kind == Kind::buy ? buy_refusal(c.change, c.amount, c.allowance)
                                             : sale_refusal(c.change, c.amount, c.allowance);
    EXPECT_EQ(refusal, c.refusal);
  }
}

TEST(SigningRules, AFailedSimulationTellsItsErrorAndShortLastLogLines) {
  const json slippage = {{"InstructionError", json::array({3, {{"Custom", 6001}}})}};
  const std::string long_line(201, 'x');
  const std::vector<std::tuple<const char*, json, std::vector<std::string>, std::string>> cases = {
      {"an error without logs", "BlockhashNotFound", {}, "the simulation failed: BlockhashNotFound; not signed"},
      {"the last three lines",
       slippage,
       {"Program A invoke [1]", "Program log: Error: slippage", "Program A consumed 20500 of 200000 compute units",
        "Program A failed: custom program error: 0x1771"},
       "the simulation failed: {\"InstructionError\":[3,{\"Custom\":6001}]} (Program log: Error: slippage | Program A "
       "consumed 20500 of 200000 compute units | Program A failed: custom program error: 0x1771); not signed"},
      {"a long line ends the tail", slippage, {long_line, "Program A failed: x"},
       "the simulation failed: {\"InstructionError\":[3,{\"Custom\":6001}]} (Program A failed: x); not signed"},
      {"a long last line leaves the logs out", "AccountNotFound", {"short", long_line},
       "the simulation failed: AccountNotFound; not signed"},
      {"line breaks inside a line", "InsufficientFundsForFee", {"one\ntwo"},
       "the simulation failed: InsufficientFundsForFee (one two); not signed"},
      {"an error of any length is cut", std::string(300, 'e'), {},
       "the simulation failed: " + std::string(200, 'e') + "…; not signed"},
  };
  for (const auto& [name, err, logs, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(simulation_refusal(err, logs), text);
  }
}

TEST(SigningRules, SolAmountsAsLamports) {
  const std::vector<std::pair<double, std::uint64_t>> cases = {
      {0.25, 250'000'000}, {0.1, 100'000'000},  {0.01, 10'000'000},     {0.3, 300'000'000},
      {1e-10, 0},          {0, 0},              {-1, 0},                {std::nan(""), 0},
      {1.5e-9, 2},         {1e10, 10'000'000'000'000'000'000u}, {1e12, kMax},
  };
  for (const auto& [sol, lamports] : cases) EXPECT_EQ(lamports_of(sol), lamports) << sol;
}

// --- Against a node

const std::string kWallet = "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr";
const std::string kMint = "So11111111111111111111111111111111111111112";
// The wallet's associated token accounts for kMint (web3.js), under Token and Token-2022.
const std::string kTokenAccount = "JCkZVbARWSnqTZ2T3amur2yvDzWYcYHwZnmjbMhfst62";
const std::string kTokenAccount2022 = "7nutDtKkYjwx8KbjKh2afieRasS5yaZqBjw4Qg1swCn";
const std::string kStranger = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";
const std::string kMemo = "MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr";

// A legacy transaction the wallet pays for and signs alone, naming `keys` after it
// (the last is the program its one instruction calls).
solana::Transaction transaction_naming(const std::vector<std::string>& keys) {
  std::vector<std::uint8_t> wire = {1};  // one signature slot, empty
  wire.insert(wire.end(), 64, 0);
  wire.insert(wire.end(), {1, 0, 1, static_cast<std::uint8_t>(keys.size() + 1)});  // header, key count
  std::vector<std::string> all{kWallet};
  all.insert(all.end(), keys.begin(), keys.end());
  for (const auto& k : all) {
    const auto bytes = solana::base58_decode(k);
    wire.insert(wire.end(), bytes.begin(), bytes.end());
  }
  wire.insert(wire.end(), 32, 7);  // the blockhash
  wire.insert(wire.end(), {1, static_cast<std::uint8_t>(keys.size()), static_cast<std::uint8_t>(keys.size())});
  for (std::size_t i = 0; i < keys.size(); ++i) wire.push_back(static_cast<std::uint8_t>(i));
  wire.push_back(0);  // no data
  return solana::Transaction::parse(wire);
}

json token_account(const std::string& owner, const std::string& amount) {
  return {{"lamports", 2039280},
          {"owner", "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"},
          {"executable", false},
          {"space", 165},
          {"data",
           {{"program", "spl-token"},
            {"space", 165},
            {"parsed",
             {{"type", "account"},
              {"info",
               {{"mint", kMint},
                {"owner", owner},
                {"state", "initialized"},
                {"tokenAmount", {{"amount", amount}, {"decimals", 6}}}}}}}}}};
}

json wallet_account(std::uint64_t lamports) {
  return {{"lamports", lamports},
          {"owner", "11111111111111111111111111111111"},
          {"data", json::array({"", "base64"})},
          {"executable", false},
          {"space", 0}};
}

// What the node answers: each method's result, or a reply of its own.
struct Node {
  json balance = with_context(kSol);
  json token_before = with_context(token_account(kWallet, "5"));
  json simulation = with_context({{"err", nullptr},
                                  {"logs", json::array()},
                                  {"accounts", {wallet_account(kSol - 55'005'000), token_account(kWallet, "1005")}}});
  std::map<std::string, std::function<RpcReply(const json&)>> replies;

  RpcReply answer(const json& req) const {
    const std::string method = req.at("method");
    if (auto it = replies.find(method); it != replies.end()) return it->second(req);
    if (method == "getBalance") return rpc_result(req, balance);
    if (method == "getAccountInfo") return rpc_result(req, token_before);
    if (method == "simulateTransaction") return rpc_result(req, simulation);
    return rpc_error(req, -32601, "Method not found");
  }
};

json simulated(json accounts, json err = nullptr, json logs = json::array()) {
  return with_context({{"err", err}, {"logs", logs}, {"accounts", accounts}});
}

class SigningCheckTest : public ::testing::Test, public unit::EngineFixture {
 protected:
  SigningCheckTest() : EngineFixture(no_engine) {}

  // Runs the buy's check (or the sale's, with `min_out`) against `node`: the refusal,
  // or nothing; `calls` gets the requests by method.
  std::optional<std::string> check(const Node& node, const solana::Transaction& tx,
                                   std::optional<std::uint64_t> min_out = std::nullopt,
                                   std::map<std::string, json>* calls = nullptr) {
    FakeRpcServer server(io, [&](const json& req) { return node.answer(req); });
    Settings s;
    s.RPC = server.url();
    s.BUY_AMOUNT = 0.05;
    s.FEE_ALLOWANCE = 0.01;
    Engine& e = start(s);
    std::optional<std::string> refusal;
    try {
      if (min_out)
        run_to_end(io, check_sale_by_simulation(e, tx, kWallet, kMint, *min_out));
      else
        run_to_end(io, check_buy_by_simulation(e, tx, kWallet, kMint));
    } catch (const SigningRefused& r) {
      refusal = r.what();
    }
    if (calls) {
      for (const auto& req : server.requests) {
        EXPECT_FALSE(calls->contains(req.at("method"))) << "asked twice: " << req.at("method");
        (*calls)[req.at("method")] = req.at("params");
      }
    }
    stop();
    return refusal;
  }
};

TEST_F(SigningCheckTest, ABuyThatFitsReadsTheWalletAndItsTokenAccountAndSimulatesOnce) {
  const solana::Transaction tx = transaction_naming({kTokenAccount, kMint, kMemo});
  std::map<std::string, json> calls;
  EXPECT_EQ(check(Node{}, tx, std::nullopt, &calls), std::nullopt);

  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls["getBalance"], json::array({kWallet, {{"commitment", "confirmed"}}}));
  EXPECT_EQ(calls["getAccountInfo"], json::array({kTokenAccount, {{"encoding", "jsonParsed"}, {"commitment", "confirmed"}}}));
  EXPECT_EQ(calls["simulateTransaction"],
            json::array({solana::base64_encode(tx.serialize()),
                         {{"encoding", "base64"},
                          {"sigVerify", false},
                          {"replaceRecentBlockhash", false},
                          {"commitment", "confirmed"},
                          {"accounts", {{"encoding", "jsonParsed"}, {"addresses", {kWallet, kTokenAccount}}}}}}));
}

TEST_F(SigningCheckTest, ABuyIsRefusedForWhatTheSimulationShowsOrWhenItCannotBeMade) {
  const solana::Transaction tx = transaction_naming({kTokenAccount, kMint, kMemo});
  struct Case {
    const char* name;
    std::function<void(Node&)> change;
    std::string refusal;
    bool whole = true;  // else the refusal's start
  };
  const json err = {{"InstructionError", json::array({2, {{"Custom", 6001}}})}};
  const std::vector<Case> cases = {
      {"SOL sent elsewhere",
       [](Node& n) { n.simulation = simulated({wallet_account(kSol - 110'000'000), token_account(kWallet, "1005")}); },
       "the simulated buy would take 0.1100 SOL, more than 0.0500 + 0.0100 allowed; not signed"},
      {"no tokens", [](Node& n) { n.simulation = simulated({wallet_account(kSol - 55'005'000), token_account(kWallet, "5")}); },
       "the simulated buy brings no tokens; not signed"},
      {"the tokens go to an account someone else owns",
       [](Node& n) { n.simulation = simulated({wallet_account(kSol - 55'005'000), token_account(kStranger, "1005")}); },
       "the simulated buy brings no tokens; not signed"},
      {"the token account closed", [](Node& n) { n.simulation = simulated({wallet_account(kSol - 55'005'000), nullptr}); },
       "the simulated buy brings no tokens; not signed"},
      {"the wallet emptied out of existence",
       [](Node& n) { n.simulation = simulated({nullptr, token_account(kWallet, "1005")}); },
       "the simulated buy would take 1.0000 SOL, more than 0.0500 + 0.0100 allowed; not signed"},
      {"the simulation fails",
       [&](Node& n) { n.simulation = simulated({nullptr, nullptr}, err, {"Program X failed: custom program error: 0x1771"}); },
       "the simulation failed: {\"InstructionError\":[2,{\"Custom\":6001}]} (Program X failed: custom program error: "
       "0x1771); not signed"},
      {"the node refuses a read",
       [](Node& n) { n.replies["getBalance"] = [](const json& req) { return rpc_error(req, -32005, "Node is behind"); }; },
       "the simulation before signing could not be made (RPC error -32005: Node is behind); not signed"},
      {"no balance", [](Node& n) { n.balance = with_context(nullptr); },
       "the simulation before signing could not be made (the node gave no balance for the wallet); not signed"},
      {"a token account that is none", [](Node& n) { n.token_before = with_context(wallet_account(5)); },
       "the simulation before signing could not be made (", false},
      {"a simulation that cannot be read",
       [](Node& n) { n.simulation = with_context({{"err", nullptr}, {"accounts", json::array({nullptr})}}); },
       "the simulation before signing could not be made (RPC simulateTransaction: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    c.change(node);
    const auto refusal = check(node, tx);
    ASSERT_TRUE(refusal);
    if (c.whole)
      EXPECT_EQ(*refusal, c.refusal);
    else
      EXPECT_EQ(refusal->rfind(c.refusal, 0), 0u) << *refusal;
  }
}

TEST_F(SigningCheckTest, OnlyATokenAccountTheTransactionNamesIsAskedFor) {
  // Token-2022's associated account.
  {
    Node node;
    node.simulation = simulated({wallet_account(kSol - 55'005'000), token_account(kWallet, "1005")});
    std::map<std::string, json> calls;
    EXPECT_EQ(check(node, transaction_naming({kTokenAccount2022, kMint, kMemo}), std::nullopt, &calls), std::nullopt);
    EXPECT_EQ(calls["getAccountInfo"].at(0), kTokenAccount2022);
    EXPECT_EQ(calls["simulateTransaction"].at(1).at("accounts").at("addresses"), json::array({kWallet, kTokenAccount2022}));
  }
  // None: the wallet alone is simulated, and a buy that names no token account of the wallet brings it none.
  {
    Node node;
    node.simulation = simulated({wallet_account(kSol - 55'005'000)});
    std::map<std::string, json> calls;
    EXPECT_EQ(check(node, transaction_naming({kStranger, kMint, kMemo}), std::nullopt, &calls),
              "the simulated buy brings no tokens; not signed");
    EXPECT_FALSE(calls.contains("getAccountInfo"));
    EXPECT_EQ(calls["simulateTransaction"].at(1).at("accounts").at("addresses"), json::array({kWallet}));
  }
}

TEST_F(SigningCheckTest, ASaleReadsTheWalletAloneAndNeedsItsMinimumBack) {
  const solana::Transaction tx = transaction_naming({kTokenAccount, kMint, kMemo});
  Node node;
  node.simulation = simulated({wallet_account(kSol + 480'000'000), token_account(kWallet, "0")});
  std::map<std::string, json> calls;
  EXPECT_EQ(check(node, tx, 490'000'000, &calls), std::nullopt);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls["getBalance"], json::array({kWallet, {{"commitment", "confirmed"}}}));
  EXPECT_EQ(calls["simulateTransaction"].at(1).at("accounts").at("addresses"), json::array({kWallet, kTokenAccount}));

  node.simulation = simulated({wallet_account(kSol - 105'000), token_account(kWallet, "0")});
  EXPECT_EQ(check(node, tx, 490'000'000), "the simulated sale would take 0.0001 SOL instead of bringing 0.4900; not signed");
}

TEST_F(SigningCheckTest, ACancellationWhileTheNodeIsAskedIsNoRefusal) {
  const solana::Transaction tx = transaction_naming({kTokenAccount, kMint, kMemo});
  const Node node;
  FakeRpcServer server(io, [&](const json& req) {
    RpcReply reply = node.answer(req);
    reply.delay = std::chrono::seconds(5);
    return reply;
  });
  Settings s;
  s.RPC = server.url();
  Engine& e = start(s);
  TaskSet tasks(io.get_executor());
  std::exception_ptr ended;
  bool done = false;
  tasks.spawn(check_buy_by_simulation(e, tx, kWallet, kMint), [&](std::exception_ptr x) { ended = x; });
  tasks.on_empty = [&] { done = true; };
  unit::drive(io, [&] { return server.requests.size() == 3; });  // all three calls wait for their answers
  tasks.cancel_all();
  unit::drive(io, [&] { return done; });
  ASSERT_TRUE(ended);
  try {
    std::rethrow_exception(ended);
  } catch (const std::exception& x) {
    EXPECT_TRUE(is_cancellation(x)) << x.what();
  }
  stop();
}

}  // namespace
}  // namespace krv
