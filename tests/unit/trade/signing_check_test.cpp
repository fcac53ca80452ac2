// The check before signing: its rules on plain values (the buy's and the sale's amounts,
// the wallet and its token accounts as the simulation leaves them, the sale's quote),
// and the whole check against a local node, with the reads it makes and its refusals.

#include "engine/trade/signing_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/base/settings.h"
#include "engine/base/tasks.h"
#include "engine/services/jupiter.h"
#include "engine/solana/base58.h"
#include "engine/solana/base64.h"
#include "engine/solana/instructions.h"
#include "engine/solana/keypair.h"
#include "engine/solana/programs.h"
#include "engine/solana/transaction.h"
#include "engine/trade/engine.h"
#include "engine/trade/landing.h"
#include "unit/support/engine_fixture.h"
#include "unit/support/fake_rpc.h"
#include "unit/support/trade_instructions.h"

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
  std::optional<std::string> refusal;
  std::function<void(TradeCheck&)> adjust = {};
};

// A buy of 0.05 SOL that may cost 0.055, pay the service 0.0003 and the network up to
// 0.01, and must bring 500 raw tokens; a sale of at most 1000 that must bring 0.49 SOL.
TradeCheck rule_check(Kind kind) {
  TradeCheck c;
  c.side = kind == Kind::buy ? TradeSide::Buy : TradeSide::Sale;
  c.fee_allowance = 10'000'000;
  c.buy_lamports = 50'000'000;
  c.most_buy_cost = 55'000'000;
  c.most_service_fee = kind == Kind::buy ? 300'000 : 0;
  c.least_tokens = 500;
  c.tokens_sold = 1000;
  c.min_out_lamports = 490'000'000;
  return c;
}

TEST(SigningRules, BuysAndSales) {
  auto sale_of = [](std::uint64_t tokens) { return [tokens](TradeCheck& c) { c.tokens_sold = tokens; }; };
  const std::vector<RuleCase> cases = {
      {"buy within its bound", Kind::buy, {kSol, kSol - 55'005'000, 0, 1000}, std::nullopt},
      {"buy at its bound, the service's fee and the whole allowance", Kind::buy, {kSol, kSol - 65'300'000, 0, 500},
       std::nullopt},
      {"buy one lamport over", Kind::buy, {kSol, kSol - 65'300'001, 0, 1000},
       "the simulated buy would take 0.0653 SOL, more than 0.0550 + 0.0003 + 0.0100 allowed; not signed"},
      {"buy that sends SOL elsewhere", Kind::buy, {kSol, kSol - 110'000'000, 0, 1000},
       "the simulated buy would take 0.1100 SOL, more than 0.0550 + 0.0003 + 0.0100 allowed; not signed"},
      {"buy that brings no tokens", Kind::buy, {kSol, kSol - 50'005'000, 500, 500},
       "the simulated buy brings no tokens; not signed"},
      {"buy after which fewer tokens are held", Kind::buy, {kSol, kSol - 50'005'000, 500, 400},
       "the simulated buy brings no tokens; not signed"},
      {"buy that brings one unit less than its least", Kind::buy, {kSol, kSol - 50'005'000, 0, 499},
       "the simulated buy brings 499 raw tokens, fewer than the 500 its amount buys on the curve less the slippage; "
       "not signed"},
      {"buy that takes too much and brings nothing: the SOL is told", Kind::buy, {kSol, 0, 0, 0},
       "the simulated buy would take 1.0000 SOL, more than 0.0550 + 0.0003 + 0.0100 allowed; not signed"},
      {"buy after which the wallet holds more SOL", Kind::buy, {kSol, kSol + 1, 0, 1000}, std::nullopt},
      {"buy with amount and allowance at the top of the range", Kind::buy, {kMax, 0, 0, 1000}, std::nullopt,
       [](TradeCheck& c) { c.buy_lamports = c.most_buy_cost = c.fee_allowance = kMax; }},
      {"buy the wallet cannot pay for with its allowance", Kind::buy, {59'999'999, 0, 0, 1000},
       "the wallet holds 0.0600 SOL, less than the buy's 0.0500 SOL and 0.0100 SOL of fee allowance; not signed"},
      {"buy that empties a wallet holding every lamport", Kind::buy, {kMax, 0, 0, 1000},
       "the simulated buy would take 18446744073.7096 SOL, more than 0.0550 + 0.0003 + 0.0100 allowed; not signed"},
      // Wrapped SOL is SOL: a buy paid from it spends SOL, one that leaves change in it does not.
      {"buy paid from wrapped SOL the wallet held", Kind::buy, {kSol, kSol, 0, 1000, 500'000'000, 0},
       "the simulated buy would take 0.5000 SOL, more than 0.0550 + 0.0003 + 0.0100 allowed; not signed"},
      {"buy whose change stays wrapped", Kind::buy, {kSol, kSol - 300'000'000, 0, 1000, 0, 250'000'000}, std::nullopt},

      {"sale that brings its minimum less the allowance", Kind::sale, {kSol, kSol + 480'000'000, 1000, 0}, std::nullopt},
      {"sale one lamport short", Kind::sale, {kSol, kSol + 479'999'999, 1000, 0},
       "the simulated sale would bring 0.4800 SOL, less than 0.4900 expected; not signed"},
      {"sale that brings nothing", Kind::sale, {kSol, kSol, 1000, 0},
       "the simulated sale would bring 0.0000 SOL, less than 0.4900 expected; not signed"},
      {"sale that only pays its fee", Kind::sale, {kSol, kSol - 105'000, 1000, 0},
       "the simulated sale would take 0.0001 SOL instead of bringing 0.4900; not signed"},
      {"sale that sends SOL elsewhere", Kind::sale, {kSol, kSol - 100'105'000, 1000, 0},
       "the simulated sale would take 0.1001 SOL instead of bringing 0.4900; not signed"},
      {"sale that pays without taking the tokens", Kind::sale, {kSol, kSol + 480'000'000, 1000, 1000},
       "the simulated sale takes no tokens from the account it sells; not signed"},
      {"small sale whose fees exceed what it brings", Kind::sale, {kSol, kSol - 5'000'000, 1000, 0}, std::nullopt,
       [](TradeCheck& c) { c.min_out_lamports = 1'000'000; }},
      {"sale whose minimum is every lamport", Kind::sale, {kMax, kMax, 1000, 0},
       "the simulated sale would bring 0.0000 SOL, less than 18446744073.7096 expected; not signed",
       [](TradeCheck& c) { c.min_out_lamports = kMax, c.fee_allowance = 0; }},
      {"sale from nothing to every lamport", Kind::sale, {0, kMax, 1000, 0}, std::nullopt,
       [](TradeCheck& c) { c.min_out_lamports = c.fee_allowance = kMax; }},
      {"the service's fee comes out of the floor", Kind::sale, {kSol, kSol + 479'000'000, 1000, 0}, std::nullopt,
       [](TradeCheck& c) { c.most_service_fee = 1'000'000; }},
      // Proceeds left wrapped are proceeds; wrapped SOL the wallet held is not.
      {"sale whose proceeds stay wrapped", Kind::sale, {kSol, kSol - 5'000, 1000, 0, 0, 490'000'000}, std::nullopt},
      {"sale that unwraps what the wallet held to meet its floor", Kind::sale,
       {kSol, kSol + 490'000'000, 1000, 0, 490'000'000, 0},
       "the simulated sale would bring 0.0000 SOL, less than 0.4900 expected; not signed"},
      // A part of the holding is sold: the sale may take that much and no more.
      {"partial sale of what it asked", Kind::sale, {kSol, kSol + 480'000'000, 1000, 600}, std::nullopt, sale_of(400)},
      {"partial sale that takes one unit more than asked", Kind::sale, {kSol, kSol + 480'000'000, 1000, 599},
       "the simulated sale takes 401 raw tokens, more than the 400 asked; not signed", sale_of(400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TradeCheck check = rule_check(c.kind);
    if (c.adjust) c.adjust(check);
    const auto refusal = c.kind == Kind::buy ? buy_refusal(c.change, check) : sale_refusal(c.change, check);
    EXPECT_EQ(refusal, c.refusal);
  }
}

TEST(SigningRules, TheNetworkFeeFitsTheAllowance) {
  EXPECT_EQ(fee_refusal(10'000'000, 10'000'000), std::nullopt);
  EXPECT_EQ(fee_refusal(10'000'001, 10'000'000),
            "the transaction's network fee of 0.0100 SOL is above fee_allowance_sol (0.0100 SOL); not signed");
  // A block engine's tip is held within the same allowance.
  EXPECT_EQ(fee_refusal(9'900'000, 10'000'000, 100'000), std::nullopt);
  EXPECT_EQ(fee_refusal(9'900'001, 10'000'000, 100'000),
            "the transaction's network fee of 0.0099 SOL and its tip of 100000 lamports come to more than "
            "fee_allowance_sol (0.0100 SOL); not signed");
  EXPECT_EQ(fee_refusal(kMax, 10'000'000, kMax).has_value(), true) << "no sum wraps round to a small one";
}

const std::string kSystem(solana::system_program_id);

json wallet_account(std::uint64_t lamports, std::string owner = kSystem, json data = json::array({"", "base64"}),
                    std::uint64_t space = 0) {
  return {{"lamports", lamports}, {"owner", owner}, {"data", data}, {"executable", false}, {"space", space}};
}

TEST(SigningRules, TheWalletStaysAPlainSystemAccount) {
  const std::vector<std::tuple<const char*, json, std::optional<std::string>>> cases = {
      {"as it was", wallet_account(5), std::nullopt},
      {"handed to another program", wallet_account(5, "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin"),
       "the simulated transaction hands the wallet to program 9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin; not signed"},
      {"given data", wallet_account(5, kSystem, json::array({"AAAA", "base64"}), 3),
       "the simulated transaction gives the wallet data; not signed"},
      {"given space alone", wallet_account(5, kSystem, json::array({"", "base64"}), 100),
       "the simulated transaction gives the wallet data; not signed"},
      {"closed", nullptr, "the simulated transaction closes the wallet; not signed"},
  };
  for (const auto& [name, account, refusal] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(wallet_account_refusal(account), refusal);
  }
}

TEST(SigningRules, EveryOtherTokenAccountStaysAsItWasAndTheTradedOneMovesTheTradedWay) {
  using solana::OwnedTokenAccount;
  using solana::TokenAccountState;
  const std::string wallet = "W", mint = "M", wsol(solana::wrapped_sol_mint);
  const TokenAccountState traded{mint, wallet, 1000};
  const TokenAccountState other{"N", wallet, 70};
  const std::vector<OwnedTokenAccount> before = {{"T", traded}, {"O", other}, {"S", {wsol, wallet, 5}},
                                                 {"E", {"P", wallet, 0}}};
  auto with = [](TokenAccountState s, auto change) {
    change(s);
    return std::optional(s);
  };
  using After = std::map<std::string, std::optional<TokenAccountState>>;
  const After same = {{"T", traded}, {"O", other}, {"S", before[2].state}, {"E", before[3].state}};
  auto changed = [&](const std::string& address, std::optional<TokenAccountState> now) {
    After after = same;
    after[address] = now;
    return after;
  };
  const std::string tail = "); not signed";
  struct Case {
    const char* name;
    After after;
    TradeSide side;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"a sale takes from the traded account", changed("T", with(traded, [](auto& s) { s.amount = 0; })),
       TradeSide::Sale, std::nullopt},
      {"a buy adds to it", changed("T", with(traded, [](auto& s) { s.amount = 5000; })), TradeSide::Buy, std::nullopt},
      {"a buy that takes from it", changed("T", with(traded, [](auto& s) { s.amount = 1; })), TradeSide::Buy,
       "the simulated transaction changes the wallet's token account T (its amount" + tail},
      {"a delegate on another position", changed("O", with(other, [](auto& s) {
                                                   s.delegate = "X";
                                                   s.delegated_amount = 70;
                                                 })),
       TradeSide::Sale, "the simulated transaction changes the wallet's token account O (its delegate" + tail},
      {"another position handed over", changed("O", with(other, [](auto& s) { s.owner = "X"; })), TradeSide::Buy,
       "the simulated transaction changes the wallet's token account O (its owner" + tail},
      {"a close authority set", changed("O", with(other, [](auto& s) { s.close_authority = "X"; })), TradeSide::Buy,
       "the simulated transaction changes the wallet's token account O (its close authority" + tail},
      {"tokens taken from another position", changed("O", with(other, [](auto& s) { s.amount = 0; })), TradeSide::Sale,
       "the simulated transaction changes the wallet's token account O (its amount" + tail},
      {"the traded account handed over while sold", changed("T", with(traded, [](auto& s) {
                                                              s.amount = 0;
                                                              s.owner = "X";
                                                            })),
       TradeSide::Sale, "the simulated transaction changes the wallet's token account T (its owner" + tail},
      {"another position closed with its tokens", changed("O", std::nullopt), TradeSide::Sale,
       "the simulated transaction closes the wallet's token account O, which holds tokens; not signed"},
      {"an empty account closed", changed("E", std::nullopt), TradeSide::Sale, std::nullopt},
      {"wrapped SOL the wallet held unwrapped", changed("S", std::nullopt), TradeSide::Sale,
       "the simulated transaction unwraps the 0.0000 SOL of wrapped SOL the wallet already held in S; not signed"},
      {"proceeds left in wrapped SOL (they count as SOL)",
       changed("S", with(before[2].state, [](auto& s) { s.amount = 500; })), TradeSide::Sale, std::nullopt},
      {"an account the simulation did not show", After{{"T", traded}}, TradeSide::Sale,
       "the simulation did not show the wallet's token account O; not signed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(token_accounts_refusal(before, c.after, "T", c.side), c.refusal);
  }
}

TEST(SigningRules, TheSaleIsHeldToAFloorComputedFromTheEnginesOwnQuote) {
  const std::string mint = "MINT", sol(solana::wrapped_sol_mint);
  auto quote = [&](auto change) {
    QuoteTerms q{mint, sol, 1000, 500'000'000, 490'000'000, 200, "ExactIn"};
    change(q);
    return q;
  };
  // 500,000,000 less 2%.
  EXPECT_EQ(sale_floor(quote([](QuoteTerms&) {}), mint, sol, 1000, 200), 490'000'000u);
  EXPECT_EQ(sale_floor(quote([](QuoteTerms& q) { q.other_amount_threshold = 495'000'000; }), mint, sol, 1000, 200),
            490'000'000u);
  const std::vector<std::tuple<const char*, QuoteTerms, std::string>> refused = {
      {"another token sold", quote([](QuoteTerms& q) { q.input_mint = "OTHER"; }),
       "the quote sells OTHER for " + sol + ", not the token for SOL as asked; not signed"},
      {"bought for another token", quote([](QuoteTerms& q) { q.output_mint = "OTHER"; }),
       "the quote sells MINT for OTHER, not the token for SOL as asked; not signed"},
      {"another amount", quote([](QuoteTerms& q) { q.in_amount = 999; }),
       "the quote is for another amount than the 1000 asked; not signed"},
      {"another slippage", quote([](QuoteTerms& q) { q.slippage_bps = 5000; }),
       "the quote is not at the slippage asked, exact in; not signed"},
      {"exact out", quote([](QuoteTerms& q) { q.swap_mode = "ExactOut"; }),
       "the quote is not at the slippage asked, exact in; not signed"},
      {"no amount out", quote([](QuoteTerms& q) { q.out_amount.reset(); }),
       "the quote gives no amount out to hold the sale to; not signed"},
      {"a zero threshold", quote([](QuoteTerms& q) { q.other_amount_threshold = 0; }),
       "the quote holds the swap to 0, less than the 490000000 its amount out less the slippage comes to; not signed"},
      {"a threshold below the floor", quote([](QuoteTerms& q) { q.other_amount_threshold = 489'999'999; }),
       "the quote holds the swap to 489999999, less than the 490000000 its amount out less the slippage comes to; "
       "not signed"},
  };
  for (const auto& [name, q, refusal] : refused) {
    SCOPED_TRACE(name);
    try {
      sale_floor(q, mint, sol, 1000, 200);
      ADD_FAILURE() << "not refused";
    } catch (const SigningRefused& r) {
      EXPECT_EQ(r.what(), refusal);
    }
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

// A wallet and mint whose associated token account the token program's own tests publish.
const std::string kWallet = "B8UwBUUnKwCyKuGMbFKWaG7exYdDk2ozZrPg72NyVbfj";
const std::string kMint = "7o36UsWR1JQLpZ9PE2gn9L4SQ69CNNiWAXd4Jt7rqz9Z";
const std::string kTokenAccount = "DShWnroshVbeUp28oopA3Pu7oFPDBtC1DBmPECXXAQ9n";
const std::string kOtherAccount = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";  // another position's
const std::string kOtherMint = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
const std::string kStranger = "Hozo7TadHq6PMMiGLGNvgk79Hvj5VTAM7Ny2bamQ2m8q";

solana::PublicKey key(const std::string& text) { return solana::public_key_from_base58(text); }

solana::Instruction compute_budget(std::uint8_t index, std::uint64_t value) {
  std::vector<std::uint8_t> data{index};
  const std::size_t width = index == 3 ? 8 : 4;
  data.resize(1 + width);
  std::memcpy(data.data() + 1, &value, width);
  return {key(std::string(solana::compute_budget_program_id)), {}, data};
}

// A buy of at least 1,005,000 raw tokens for at most 0.05 SOL, as the pump program reads
// it, naming `writable` accounts beyond its own.
solana::Instruction pump_buy(std::vector<std::string> writable = {}) {
  solana::Instruction ix = unit::pump_buy(key(kWallet), key(kMint), 1'005'000, 50'000'000);
  for (const auto& k : writable) ix.accounts.push_back({key(k), false, true});
  return ix;
}

// A sale of exactly 1000 raw tokens from `account` for at least 0.49 SOL.
solana::Instruction pump_sell(const std::string& account = kTokenAccount) {
  return unit::pump_sell(key(kWallet), key(kMint), key(account), 1000, 490'000'000);
}

solana::Transaction transaction(std::vector<solana::Instruction> instructions) {
  std::vector<std::uint8_t> hash(32, 7);
  solana::PublicKey blockhash{};
  std::copy(hash.begin(), hash.end(), blockhash.begin());
  return solana::build_transaction(key(kWallet), blockhash, instructions);
}

// A buy as the trade service builds it, naming the wallet's token account of the mint.
solana::Transaction buy_transaction(std::vector<std::string> more = {}) {
  return transaction({compute_budget(2, 200'000), compute_budget(3, 5'000), pump_buy(std::move(more))});
}

json token_account(const std::string& owner, const std::string& mint, const std::string& amount,
                   json extra = json::object()) {
  json info = {{"mint", mint},
               {"owner", owner},
               {"state", "initialized"},
               {"tokenAmount", {{"amount", amount}, {"decimals", 6}}}};
  info.update(extra);
  return {{"lamports", 2039280},
          {"owner", "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"},
          {"executable", false},
          {"space", 165},
          {"data", {{"program", "spl-token"}, {"space", 165}, {"parsed", {{"type", "account"}, {"info", info}}}}}};
}

// What the node answers: each method's result, or a reply of its own. The simulation
// answers each address asked for from `after`.
struct Node {
  json balance = with_context(kSol);
  std::vector<std::pair<std::string, json>> accounts;  // token accounts before (the wallet's and others')
  std::map<std::string, json> after = {{kWallet, wallet_account(kSol - 55'005'000)},
                                       {kTokenAccount, token_account(kWallet, kMint, "1005000")}};
  json err = nullptr;
  std::vector<std::string> logs;
  std::uint64_t height = 4242;
  std::map<std::string, std::function<RpcReply(const json&)>> replies;

  RpcReply answer(const json& req) const {
    const std::string method = req.at("method");
    if (auto it = replies.find(method); it != replies.end()) return it->second(req);
    if (method == "getBalance") return rpc_result(req, balance);
    if (method == "getBlockHeight") return rpc_result(req, height);
    if (method == "getMultipleAccounts") {
      json list = json::array();
      for (const auto& address : req.at("params").at(0)) {
        json found = nullptr;
        for (const auto& [held, account] : accounts)
          if (held == address) found = account;
        list.push_back(found);
      }
      return rpc_result(req, with_context(list));
    }
    if (method == "simulateTransaction") {
      json states = json::array();
      for (const auto& address : req.at("params").at(1).at("accounts").at("addresses"))
        states.push_back(err.is_null() && after.contains(address) ? after.at(address) : json(nullptr));
      return rpc_result(req, with_context({{"err", err}, {"logs", logs}, {"accounts", states}}));
    }
    return rpc_error(req, -32601, "Method not found");
  }
};

class SigningCheckTest : public ::testing::Test, public unit::EngineFixture {
 protected:
  SigningCheckTest() : EngineFixture(no_engine) {}

  // Runs the check as `check` describes it against `node`: the refusal, or nothing;
  // `calls` gets the requests by method, in order.
  std::optional<std::string> run(const Node& node, const solana::Transaction& tx, TradeCheck check,
                                 std::map<std::string, std::vector<json>>* calls = nullptr,
                                 CheckedTransaction* checked = nullptr) {
    FakeRpcServer server(io, [&](const json& req) { return node.answer(req); });
    Settings s;
    s.RPC = server.url();
    Engine& e = start(s);
    std::optional<std::string> refusal;
    try {
      const CheckedTransaction done = run_to_end(io, check_before_signing(e, tx, check));
      if (checked) *checked = done;
    } catch (const SigningRefused& r) {
      refusal = r.what();
    }
    if (calls)
      for (const auto& req : server.requests) (*calls)[req.at("method")].push_back(req.at("params"));
    stop();
    return refusal;
  }
};

TradeCheck buy_check() {
  TradeCheck c;
  c.side = TradeSide::Buy;
  c.wallet = kWallet;
  c.mint = kMint;
  c.fee_allowance = 10'000'000;
  c.buy_lamports = 50'000'000;
  c.most_buy_cost = 55'000'000;
  c.least_tokens = 1'000'000;
  return c;
}

TradeCheck sale_check() {
  TradeCheck c = buy_check();
  c.side = TradeSide::Sale;
  c.sold_account = kTokenAccount;
  c.tokens_sold = 1000;
  c.min_out_lamports = 490'000'000;
  return c;
}

TEST_F(SigningCheckTest, ABuyThatFitsReadsTheWalletOnceAndSimulatesWhatItCanChange) {
  const solana::Transaction tx = buy_transaction();
  std::map<std::string, std::vector<json>> calls;
  CheckedTransaction checked;
  EXPECT_EQ(run(Node{}, tx, buy_check(), &calls, &checked), std::nullopt);
  EXPECT_EQ(checked.block_height, 4242u);

  ASSERT_EQ(calls.size(), 4u);  // no lookup tables to read
  EXPECT_EQ(calls["getBalance"], std::vector<json>{json::array({kWallet, {{"commitment", "confirmed"}}})});
  EXPECT_EQ(calls["getBlockHeight"], std::vector<json>{json::array({{{"commitment", "confirmed"}}})});
  // Only the accounts the transaction can change are read, never the wallet's whole list.
  ASSERT_EQ(calls["getMultipleAccounts"].size(), 1u);
  const json& named = calls["getMultipleAccounts"][0];
  EXPECT_EQ(named.at(1), (json{{"encoding", "jsonParsed"}, {"commitment", "confirmed"}}));
  std::vector<std::string> asked = named.at(0);
  EXPECT_TRUE(std::find(asked.begin(), asked.end(), kTokenAccount) != asked.end());
  EXPECT_TRUE(std::find(asked.begin(), asked.end(), kWallet) == asked.end());
  EXPECT_FALSE(calls.contains("getTokenAccountsByOwner"));
  EXPECT_EQ(calls["simulateTransaction"],
            std::vector<json>{json::array({solana::base64_encode(tx.serialize()),
                                           {{"encoding", "base64"},
                                            {"sigVerify", false},
                                            {"replaceRecentBlockhash", false},
                                            {"commitment", "confirmed"},
                                            {"accounts", {{"encoding", "jsonParsed"}, {"addresses", {kWallet, kTokenAccount}}}}}})});
}

TEST_F(SigningCheckTest, WhatASimulationOrTheNodeShowsCanRefuseIt) {
  struct Case {
    const char* name;
    std::function<void(Node&)> change;
    std::vector<std::string> more_writable;  // accounts the buy names beyond its own
    std::string refusal;
    bool whole = true;  // else the refusal's start
  };
  const json err = {{"InstructionError", json::array({2, {{"Custom", 6001}}})}};
  auto with_other_position = [](Node& n) {
    n.accounts = {{kOtherAccount, token_account(kWallet, kOtherMint, "70")}};
    n.after[kOtherAccount] = token_account(kWallet, kOtherMint, "70");
  };
  const std::vector<Case> cases = {
      {"SOL sent elsewhere", [](Node& n) { n.after[kWallet] = wallet_account(kSol - 110'000'000); }, {},
       "the simulated buy would take 0.1100 SOL, more than 0.0550 + 0.0000 + 0.0100 allowed; not signed"},
      {"fewer tokens than the amount buys", [](Node& n) { n.after[kTokenAccount] = token_account(kWallet, kMint, "999999"); },
       {}, "the simulated buy brings 999999 raw tokens, fewer than the 1000000 its amount buys on the curve less the "
           "slippage; not signed"},
      {"the tokens go to an account someone else owns",
       [](Node& n) { n.after[kTokenAccount] = token_account(kStranger, kMint, "1005000"); }, {},
       "the simulated transaction changes the wallet's token account " + kTokenAccount + " (its owner); not signed"},
      {"the wallet handed to another program",
       [](Node& n) { n.after[kWallet] = wallet_account(kSol - 55'005'000, kStranger); }, {},
       "the simulated transaction hands the wallet to program " + kStranger + "; not signed"},
      {"a delegate on another position's account",
       [&](Node& n) {
         with_other_position(n);
         n.after[kOtherAccount] =
             token_account(kWallet, kOtherMint, "70", {{"delegate", kStranger}, {"delegatedAmount", {{"amount", "70"}}}});
       },
       {kOtherAccount},
       "the simulated transaction changes the wallet's token account " + kOtherAccount + " (its delegate); not signed"},
      {"the simulation fails",
       [&](Node& n) {
         n.err = err;
         n.logs = {"Program X failed: custom program error: 0x1771"};
       },
       {},
       "the simulation failed: {\"InstructionError\":[2,{\"Custom\":6001}]} (Program X failed: custom program error: "
       "0x1771); not signed"},
      {"the node refuses a read",
       [](Node& n) { n.replies["getBalance"] = [](const json& req) { return rpc_error(req, -32005, "Node is behind"); }; },
       {}, "the check before signing could not be made (RPC error -32005: Node is behind); not signed"},
      {"no balance", [](Node& n) { n.balance = with_context(nullptr); }, {},
       "the check before signing could not be made (the node gave no balance for the wallet); not signed"},
      {"a simulation that cannot be read",
       [](Node& n) {
         n.replies["simulateTransaction"] = [](const json& req) {
           return rpc_result(req, with_context({{"err", nullptr}, {"accounts", json::array({nullptr})}}));
         };
       },
       {}, "the check before signing could not be made (RPC simulateTransaction: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    c.change(node);
    const auto refusal = run(node, buy_transaction(c.more_writable), buy_check());
    ASSERT_TRUE(refusal);
    if (c.whole)
      EXPECT_EQ(*refusal, c.refusal);
    else
      EXPECT_EQ(refusal->rfind(c.refusal, 0), 0u) << *refusal;
  }
}

// What the transaction itself shows is refused before the node simulates anything.
TEST_F(SigningCheckTest, WhatTheTransactionAsksForIsRefusedBeforeTheSimulation) {
  solana::Instruction assign{key(kSystem), {{key(kWallet), true, true}}, {1, 0, 0, 0}};
  assign.data.insert(assign.data.end(), 32, 9);
  const std::vector<std::tuple<const char*, solana::Transaction, std::string>> cases = {
      {"a fee above the allowance", transaction({compute_budget(2, 1'000'000), compute_budget(3, 10'000'000), pump_buy()}),
       "the transaction's network fee of 0.0100 SOL is above fee_allowance_sol (0.0100 SOL); not signed"},
      {"the wallet assigned", transaction({assign, pump_buy()}),
       "the transaction calls the System program's Assign, which a trade does not need; not signed"},
      {"no bound on what the buy may cost",
       transaction({unit::pump_buy(key(kWallet), key(kMint), 1'005'000, std::numeric_limits<std::uint64_t>::max())}),
       "the transaction lets the pump program's buy cost up to 18446744073.7096 SOL, more than the 0.0550 SOL "
       "buy_amount_sol and buy_slippage_percent allow; not signed"},
      {"the tokens to an account of someone else",
       transaction({unit::pump_trade(unit::kPumpBuy, key(kWallet), key(kMint), key(kOtherAccount), 1'005'000, 50'000'000)}),
       "the transaction makes the pump program's buy with a token account that is not the one this trade uses; not "
       "signed"},
  };
  for (const auto& [name, tx, refusal] : cases) {
    SCOPED_TRACE(name);
    std::map<std::string, std::vector<json>> calls;
    EXPECT_EQ(run(Node{}, tx, buy_check(), &calls), refusal);
    EXPECT_FALSE(calls.contains("simulateTransaction"));
  }
}

// The trade service's buy with the block engine's tip added, as the live buy adds it: the
// check reads the tip, holds it within the allowance with the network fee, and passes the
// buy whose simulation spends it; without a tip allowed it is SOL paid beside the trade.
TEST_F(SigningCheckTest, ATipAddedToTheServicesBuyIsCheckedWithinTheAllowance) {
  const Tip tip{key(std::string(solana::jito_tip_accounts[4])), 100'000};
  TradeCheck tipping = buy_check();
  tipping.tip_lamports = tip.lamports;
  Node node;
  node.after[kWallet] = wallet_account(kSol - 55'005'000 - tip.lamports);

  std::map<std::string, std::vector<json>> calls;
  const solana::Transaction tipped = with_tip(buy_transaction(), key(kWallet), tip);
  EXPECT_EQ(run(node, tipped, tipping, &calls), std::nullopt);
  ASSERT_EQ(calls["simulateTransaction"].size(), 1u);
  EXPECT_EQ(calls["simulateTransaction"][0].at(0), solana::base64_encode(tipped.serialize())) << "the tipped bytes simulated";

  // 0.0099 SOL of priority fee and 5,000 a signature leave less than the tip in 0.01 SOL.
  const solana::Transaction dear =
      with_tip(transaction({compute_budget(2, 1'000'000), compute_budget(3, 9'895'001), pump_buy()}), key(kWallet), tip);
  calls.clear();
  EXPECT_EQ(run(node, dear, tipping, &calls),
            "the transaction's network fee of 0.0099 SOL and its tip of 100000 lamports come to more than "
            "fee_allowance_sol (0.0100 SOL); not signed");
  EXPECT_FALSE(calls.contains("simulateTransaction"));
  // The block engine off: the same tip is SOL paid out beside the trade.
  EXPECT_EQ(run(node, tipped, buy_check()),
            "the transaction pays 0.0001 SOL to others beside the trade, more than the trade service's fee of at most "
            "0.0000 SOL; not signed");
}

TEST_F(SigningCheckTest, ASaleSellsFromItsAccountAndNeedsItsFloorBack) {
  const solana::Transaction tx = transaction({compute_budget(2, 200'000), pump_sell()});
  Node node;
  node.accounts = {{kTokenAccount, token_account(kWallet, kMint, "1000")}};
  node.after = {{kWallet, wallet_account(kSol + 480'000'000)}, {kTokenAccount, token_account(kWallet, kMint, "0")}};
  std::map<std::string, std::vector<json>> calls;
  EXPECT_EQ(run(node, tx, sale_check(), &calls), std::nullopt);
  EXPECT_EQ(calls["simulateTransaction"].at(0).at(1).at("accounts").at("addresses"), json::array({kWallet, kTokenAccount}));

  node.after[kWallet] = wallet_account(kSol - 105'000);
  EXPECT_EQ(run(node, tx, sale_check()), "the simulated sale would take 0.0001 SOL instead of bringing 0.4900; not signed");

  // A sale that does not take the tokens from the account they are sold from.
  EXPECT_EQ(run(node, transaction({pump_sell(kOtherAccount)}), sale_check()),
            "the transaction makes the pump program's sell with a token account that is not the one this trade uses; "
            "not signed");
  // One that lets the chain give it nothing is refused before anything is simulated.
  std::map<std::string, std::vector<json>> unbounded;
  EXPECT_EQ(run(node, transaction({unit::pump_sell(key(kWallet), key(kMint), key(kTokenAccount), 1000, 0)}), sale_check(),
                &unbounded),
            "the transaction lets the pump program's sell bring as little as 0.0000 SOL, below the floor of 0.4900 SOL; "
            "not signed");
  EXPECT_FALSE(unbounded.contains("simulateTransaction"));
}

TEST_F(SigningCheckTest, ACancellationWhileTheNodeIsAskedIsNoRefusal) {
  const solana::Transaction tx = buy_transaction();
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
  tasks.spawn([](Engine& e, const solana::Transaction& tx) -> boost::asio::awaitable<void> {
    const TradeCheck check = buy_check();
    co_await check_before_signing(e, tx, check);
  }(e, tx), [&](std::exception_ptr x) { ended = x; });
  tasks.on_empty = [&] { done = true; };
  unit::drive(io, [&] { return server.requests.size() == 4; });  // the four reads wait for their answers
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
