// A start after a stop at any step: one journal holding every state a stop can
// leave, a node that says how each transaction ended, and what the start makes of
// them. A second start finds nothing left to settle.

#include "engine/trade/restore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/base/tasks.h"
#include "engine/solana/base58.h"
#include "engine/solana/base64.h"
#include "engine/solana/program_address.h"
#include "engine/solana/programs.h"
#include "engine/trade/engine.h"
#include "engine/trade/exit_rules.h"
#include "engine/trade/journal.h"
#include "engine/trade/live_exits.h"
#include "engine/trade/positions.h"
#include "engine/trade/trading_state.h"
#include "unit/solana/solana_fixtures.h"
#include "unit/support/fake_rpc.h"
#include "unit/trade/trade_harness.h"

namespace krv {
namespace {

using nlohmann::json;
using trade_testing::Harness;
using unit::FakeRpcServer;
using unit::rpc_result;
using unit::RpcReply;
using unit::with_context;
using trade_testing::rows;

// A mint that is a real address, told apart by its letter.
std::string mint_of(char c) {
  solana::PublicKey key{};
  key.fill(static_cast<std::uint8_t>(c));
  return solana::base58_encode(key);
}
std::string short_of(char c) { return mint_of(c).substr(0, 6); }
std::string signature_of(char c) { return std::string("Sig") + c + std::string(84, '1'); }

using solana::testing::wallet_address;
using solana::testing::wallet_secret;

json status_of(const char* level, json err = nullptr) {
  return {{"slot", 7}, {"confirmations", nullptr}, {"err", std::move(err)}, {"confirmationStatus", level}};
}

json token_balance(const std::string& mint, const char* amount) {
  return {{"accountIndex", 1},
          {"mint", mint},
          {"owner", wallet_address()},
          {"uiTokenAmount", {{"amount", amount}, {"decimals", 6}}}};
}

// A landed transaction moving the wallet's SOL by `lamports` and its `mint` from `before` to `after`.
json landed(const std::string& signature, const std::string& mint, std::int64_t lamports, const char* before,
            const char* after, json err = nullptr) {
  const std::int64_t start = 5'000'000'000;
  json pre = json::array(), post = json::array();
  if (std::string(before) != "0") pre.push_back(token_balance(mint, before));
  if (std::string(after) != "0") post.push_back(token_balance(mint, after));
  json meta = {{"err", std::move(err)},
               {"fee", 5000},
               {"preBalances", {start, 2039280}},
               {"postBalances", {start + lamports, 2039280}},
               {"preTokenBalances", pre},
               {"postTokenBalances", post}};
  return {{"slot", 9},
          {"meta", meta},
          {"transaction",
           {{"signatures", {signature}}, {"message", {{"accountKeys", {wallet_address(), "TokenAccount111"}}}}}}};
}

const std::string kGenesis = "5eykt4UsFv8P8NJdTREpY1vzqKqZKvdpKuc147dw2N9d";

// The wallet's associated token account of `mint` holding `amount`, as a jsonParsed read lists it.
json associated_account(const std::string& mint, const std::string& amount) {
  const std::string address = solana::base58_encode(solana::associated_token_address(
      solana::public_key_from_base58(wallet_address()), solana::public_key_from_base58(mint),
      solana::public_key_from_base58(solana::token_program_id)));
  json info = {{"mint", mint}, {"owner", wallet_address()}, {"tokenAmount", {{"amount", amount}, {"decimals", 6}}}};
  return {{"pubkey", address}, {"account", {{"data", {{"parsed", {{"info", info}, {"type", "account"}}}}}}}};
}

std::string associated_address(const std::string& mint) {
  return solana::base58_encode(solana::associated_token_address(
      solana::public_key_from_base58(wallet_address()), solana::public_key_from_base58(mint),
      solana::public_key_from_base58(solana::token_program_id)));
}

// The wallet's token account of `mint` as a base64 getAccountInfo gives it: SPL Token's
// 165 bytes, the amount at 64.
json raw_token_account(const std::string& mint, std::uint64_t amount) {
  std::vector<std::uint8_t> data(165, 0);
  const solana::PublicKey mint_key = solana::public_key_from_base58(mint);
  const solana::PublicKey owner_key = solana::public_key_from_base58(wallet_address());
  std::copy(mint_key.begin(), mint_key.end(), data.begin());
  std::copy(owner_key.begin(), owner_key.end(), data.begin() + 32);
  for (int i = 0; i < 8; ++i) data[64 + i] = static_cast<std::uint8_t>(amount >> (8 * i));
  data[108] = 1;  // initialized
  return {{"data", {solana::base64_encode(data), "base64"}},
          {"executable", false},
          {"lamports", 2039280},
          {"owner", solana::token_program_id},
          {"rentEpoch", 0},
          {"space", 165}};
}

// The chain as the restarted engine finds it.
struct Chain {
  std::map<std::string, json> statuses;      // by signature; absent: never seen
  std::map<std::string, json> transactions;  // by signature
  std::map<std::string, std::string> held;   // raw token amount by mint; absent: none
  std::uint64_t slot = 100;                  // the slot account reads are answered at
  bool lists_nothing = false;                // getTokenAccountsByOwner answers empty (a lagging node)
  std::map<std::string, json> signatures;    // getSignaturesForAddress by address

  RpcReply answer(const json& request) const {
    const std::string method = request.value("method", "");
    const json& params = request.at("params");
    if (method == "getSignatureStatuses") {
      json value = json::array();
      for (const auto& s : params.at(0)) {
        auto it = statuses.find(s.get<std::string>());
        value.push_back(it == statuses.end() ? json(nullptr) : it->second);
      }
      return rpc_result(request, with_context(value));
    }
    if (method == "getTransaction") {
      auto it = transactions.find(params.at(0).get<std::string>());
      return rpc_result(request, it == transactions.end() ? json(nullptr) : it->second);
    }
    if (method == "getAccountInfo") {
      const std::string address = params.at(0).get<std::string>();
      for (const auto& [mint, amount] : held)
        if (associated_address(mint) == address)
          return rpc_result(request, with_context(raw_token_account(mint, std::stoull(amount)), slot));
      return rpc_result(request, with_context(nullptr, slot));
    }
    if (method == "getSignaturesForAddress") {
      auto it = signatures.find(params.at(0).get<std::string>());
      return rpc_result(request, it == signatures.end() ? json::array() : it->second);
    }
    if (method == "getTokenAccountsByOwner") {
      json value = json::array();
      if (lists_nothing) return rpc_result(request, with_context(value));
      const json& filter = params.at(1);
      for (const auto& [mint, amount] : held)
        if (filter.value("mint", mint) == mint && filter.value("programId", std::string(solana::token_program_id)) ==
                                                      solana::token_program_id)
          value.push_back(associated_account(mint, amount));
      return rpc_result(request, with_context(value));
    }
    if (method == "getGenesisHash") return rpc_result(request, kGenesis);
    if (method == "isBlockhashValid") return rpc_result(request, with_context(false));
    if (method == "getBlockHeight") return rpc_result(request, 1000);
    return {500, "unexpected " + method};
  }
};

bool has(const std::vector<std::string>& messages, const std::string& m) {
  return std::find(messages.begin(), messages.end(), m) != messages.end();
}

class Restore : public ::testing::Test {
 protected:
  Restore() : h(live()), node(h.io, [this](const json& r) { return chain.answer(r); }) {
    Settings s = h.on_service(live());
    s.RPC = node.url();
    h.start(s, h.clock);
    h.serve_prices(&prices);
  }

  static Settings live() {
    Settings s;
    s.DRY_RUN = false;
    s.jupiter_requests_per_second = Harness::kUnpaced;
    s.PRIVATE_KEY_STR = wallet_secret();
    return s;
  }

  Journal& journal() { return h.engine().journal; }
  std::int64_t sent_buy(char c, std::optional<std::int64_t> last_valid = std::nullopt) {
    const std::int64_t id = journal().record_buy_intent(mint_of(c), 250'000'000, h.clock.t);
    journal().buy_sent(id, SentTx{signature_of(c), "Hash" + std::string(1, c), last_valid}, h.clock.t);
    return id;
  }
  std::int64_t open_position(char c, std::optional<double> entry = 0.001) {
    const std::int64_t buy = journal().record_buy_intent(mint_of(c), 250'000'000, h.clock.t);
    return journal().confirm_buy_and_open_position(buy, entry, 250'005'000, "1000", h.clock.t);
  }
  std::int64_t sent_sale(char c) {
    const std::int64_t position = open_position(c);
    const std::int64_t sale = journal().record_sale_intent(position, 1, "TP", 0.004, 200, h.clock.t);
    journal().sale_sent(sale, SentTx{signature_of(c), "Hash", 300}, h.clock.t);
    return position;
  }

  Harness h;
  Chain chain;
  FakeRpcServer node;
  std::map<std::string, double> prices;
};

TEST_F(Restore, SettlesEveryPendingStepByTheChainThenWatchesWhatIsHeld) {
  // Buys: never sent; sent and landed; failed on chain; never landed.
  journal().record_buy_intent(mint_of('A'), 250'000'000, h.clock.t);
  sent_buy('B');
  chain.statuses[signature_of('B')] = status_of("finalized");
  chain.transactions[signature_of('B')] = landed(signature_of('B'), mint_of('B'), -250'005'000, "0", "1000");
  chain.held[mint_of('B')] = "1000";
  prices[mint_of('B')] = 0.002;
  sent_buy('C');
  const json c_error = {{"InstructionError", {2, {{"Custom", 6001}}}}};
  chain.statuses[signature_of('C')] = status_of("confirmed", c_error);
  chain.transactions[signature_of('C')] = landed(signature_of('C'), mint_of('C'), -5000, "0", "0", c_error);
  sent_buy('D', 900);  // past its last valid block height, never seen
  // Sales: landed; failed on chain; journaled but never sent.
  sent_sale('E');
  chain.statuses[signature_of('E')] = status_of("confirmed");
  chain.transactions[signature_of('E')] = landed(signature_of('E'), mint_of('E'), 980'000'000, "1000", "0");
  sent_sale('F');
  const json f_error = {{"InstructionError", {3, {{"Custom", 6024}}}}};
  chain.statuses[signature_of('F')] = status_of("confirmed", f_error);
  chain.transactions[signature_of('F')] = landed(signature_of('F'), mint_of('F'), -5000, "1000", "1000", f_error);
  chain.held[mint_of('F')] = "1000";
  const std::int64_t g = open_position('G');
  journal().record_sale_intent(g, 1, "SL", 0.0004, 200, h.clock.t);
  chain.held[mint_of('G')] = "1000";
  // Positions: emptied while stopped; held without an entry price.
  open_position('H');
  open_position('I', std::nullopt);
  chain.held[mint_of('I')] = "5";

  h.clear_log();
  h.run(restore_from_journal(h.engine()));
  // The buy the chain has no word on yet is followed by a task while trading goes on.
  EXPECT_EQ(h.count("[RESTORE] Buy of " + short_of('D') + " still in flight | tx " + signature_of('D') +
                    " – followed while trading goes on"),
            1u);
  h.drive([&] { return h.engine().tasks.running() == 0; });

  const auto m = h.messages();
  const std::string opened = " | opened at 2023-11-14 22:13:20 UTC";
  for (const std::string& expected : std::vector<std::string>{
           "[RESTORE] Buy of " + short_of('A') + " was not sent before the stop – nothing bought.",
           "[RESTORE] Buy of " + short_of('B') + " confirmed | tx " + signature_of('B'),
           "[POS] Tracking position " + short_of('B') + " | entry 0.00200000 | amount 0.25 SOL",
           "[RESTORE] Buy of " + short_of('C') + R"( did not land: {"InstructionError":[2,{"Custom":6001}]})",
           "[RESTORE] Buy of " + short_of('D') + " did not land: its blockhash expired before it landed",
           "[RESTORE] Sale of " + short_of('E') + " (TP) confirmed | tx " + signature_of('E'),
           "[RESTORE] Sale of " + short_of('F') + R"( did not land: {"InstructionError":[3,{"Custom":6024}]} – still held.)",
           "[RESTORE] Sale of " + short_of('G') + " was not sent before the stop – still held.",
           "[POS] Position " + mint_of('F') + " restored | entry 0.00100000" + opened,
           "[POS] Position " + mint_of('G') + " restored | entry 0.00100000" + opened,
           "[POS] Position " + mint_of('H') + " has no tokens left in the wallet – closed.",
           "[POS] Position " + mint_of('I') + " restored | entry none yet" + opened,
       })
    EXPECT_TRUE(has(m, expected)) << expected;
  // One record for each position: the buy that landed while stopped is tracked, not restored as well.
  EXPECT_FALSE(has(m, "[POS] Position " + mint_of('B') + " restored | entry 0.00200000" + opened));

  // A buy that failed on chain keeps the fee it paid; the others paid none.
  EXPECT_EQ(rows(journal(), "SELECT mint, state, coalesce(cause, ''), coalesce(fee, '') FROM buys WHERE mint IN ('" +
                                 mint_of('A') + "', '" + mint_of('C') + "', '" + mint_of('D') + "') ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {mint_of('A'), "failed", "not sent: the engine stopped before sending it", ""},
                {mint_of('C'), "failed", R"({"InstructionError":[2,{"Custom":6001}]})", "5000"},
                {mint_of('D'), "expired", "its blockhash expired before it landed", ""}}));
  // What each position holds now: the landed buy with its cost and tokens from the chain,
  // the landed sale with what it brought.
  EXPECT_EQ(rows(journal(),
                 "SELECT mint, state, coalesce(close_reason, ''), sol_spent, coalesce(tokens_received, ''), "
                 "coalesce(entry_price, 'none') FROM positions ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {mint_of('E'), "closed", "TP", "250005000", "1000", "0.001"},
                {mint_of('F'), "open", "", "250005000", "1000", "0.001"},
                {mint_of('G'), "open", "", "250005000", "1000", "0.001"},
                {mint_of('H'), "closed", "EMPTY", "250005000", "1000", "0.001"},
                {mint_of('I'), "open", "", "250005000", "1000", "none"},
                {mint_of('B'), "open", "", "250005000", "1000", "0.002"}}));
  EXPECT_EQ(rows(journal(), "SELECT state, coalesce(sol_received, ''), coalesce(fee, '') FROM sale_attempts ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"confirmed", "980005000", "5000"}, {"failed", "", "5000"},
                                                   {"failed", "", ""}}));

  // Watched: every position still held, each once, in the order they were opened.
  std::vector<std::string> watched;
  for (const auto& [mint, position] : h.engine().trading.positions.snapshot()) watched.push_back(mint);
  EXPECT_EQ(watched, (std::vector<std::string>{mint_of('B'), mint_of('F'), mint_of('G'), mint_of('I')}));
  EXPECT_FALSE(h.engine().trading.positions.find(mint_of('I'))->entry_price);
  EXPECT_TRUE(journal().pending_buys().empty());
  EXPECT_TRUE(journal().pending_sales().empty());

  // Another start: nothing left to settle, the same positions, no transaction asked about.
  h.start(h.engine().settings, h.clock);
  node.requests.clear();
  h.clear_log();
  h.run(restore_from_journal(h.engine()));
  EXPECT_EQ(h.engine().trading.positions.size(), 4u);
  // Only the cluster and the wallet's holdings are read: no transaction is asked about.
  for (const auto& r : node.requests)
    EXPECT_TRUE(r.at("method") == "getTokenAccountsByOwner" || r.at("method") == "getAccountInfo" ||
                r.at("method") == "getGenesisHash")
        << r.at("method");
  EXPECT_EQ(h.messages().size(), 4u);
}

// A 0.02 SOL buy that opened its token account: its entry is what the tokens cost (the
// buy, the service's fee, the network's) over the tokens, not the account's rent, which
// comes back at the close; 9.7 % of the cost at this size. Its stop loss then fires at
// the curve price the settings say, not 9.7 % early.
TEST_F(Restore, ABuysEntryLeavesOutTheRentOfTheAccountItOpened) {
  const std::int64_t rent = 2'039'280;
  const std::int64_t cost = 20'000'000 + 100'000 + 5'000 + 50'000;  // the buy, the service, the network
  sent_buy('R');
  chain.statuses[signature_of('R')] = status_of("confirmed");
  json tx = landed(signature_of('R'), mint_of('R'), -(cost + rent), "0", "1000000000");
  tx["meta"]["preBalances"][1] = 0;  // the token account did not exist before the buy
  chain.transactions[signature_of('R')] = tx;
  chain.held[mint_of('R')] = "1000000000";

  h.run(restore_from_journal(h.engine()));
  h.drive([&] { return h.engine().tasks.running() == 0; });

  const std::optional<Position> p = h.engine().trading.positions.find(mint_of('R'));
  ASSERT_TRUE(p);
  const double entry = 0.020155 / 1000.0;  // SOL a whole token
  EXPECT_DOUBLE_EQ(*p->entry_price, entry);
  EXPECT_DOUBLE_EQ(p->amount, 0.020155);
  EXPECT_EQ(rows(journal(), "SELECT sol_spent, rent_deposit, tokens_received FROM positions"),
            (std::vector<std::vector<std::string>>{{std::to_string(cost), std::to_string(rent), "1000000000"}}));
  // Stop loss at 60 %: at 0.4 of the entry, not at 0.4 of an entry with the rent in it.
  const ExitRules rules = exit_rules_of(h.engine().settings);
  PositionMark mark = mark_of(*p, h.clock.t);
  mark.price = entry * 0.42;
  EXPECT_EQ(decide_exit(rules, mark), Exit::None);
  mark.price = entry * 0.4;
  EXPECT_EQ(decide_exit(rules, mark), Exit::StopLoss);
}

// A sale the chain has not settled yet does not hold up the start: its position is
// watched but not sold again, and the sale's end decides whether it stays.
TEST_F(Restore, ASaleStillInFlightIsWatchedButNotSoldAgainUntilItSettles) {
  sent_sale('J');
  chain.held[mint_of('J')] = "1000";
  prices[mint_of('J')] = 0.0001;  // far below its stop loss

  h.run(restore_from_journal(h.engine()));
  Engine& e = h.engine();
  ASSERT_TRUE(e.trading.positions.find(mint_of('J')));
  EXPECT_TRUE(e.trading.selling.contains(mint_of('J')));
  h.run(check_positions_once(e));
  EXPECT_EQ(e.trading.stats.simulated_exits_sl, 0);

  chain.statuses[signature_of('J')] = status_of("confirmed");
  chain.transactions[signature_of('J')] = landed(signature_of('J'), mint_of('J'), 980'000'000, "1000", "0");
  h.drive([&] { return e.tasks.running() == 0; });

  EXPECT_FALSE(e.trading.positions.find(mint_of('J')));
  EXPECT_TRUE(e.trading.selling.empty());
  EXPECT_EQ(h.count("[RESTORE] Sale of " + short_of('J') + " (TP) confirmed | tx " + signature_of('J')), 1u);
  EXPECT_EQ(rows(journal(), "SELECT state, close_reason FROM positions"),
            (std::vector<std::vector<std::string>>{{"closed", "TP"}}));
}

TEST_F(Restore, ADryRunPositionComesBackWithoutAskingTheChain) {
  Settings s = h.engine().settings;
  s.DRY_RUN = true;
  h.start(s, h.clock);
  open_position('A');
  const std::int64_t b = open_position('B');
  journal().record_sale_intent(b, 1, "TP", 0.004, 0, h.clock.t);  // stopped mid-way through its sale

  h.start(s, h.clock);
  h.clear_log();
  h.run(restore_from_journal(h.engine()));

  EXPECT_TRUE(node.requests.empty());
  EXPECT_EQ(h.engine().trading.positions.size(), 2u);
  EXPECT_EQ(h.engine().trading.positions.find(mint_of('A'))->journal_id, 1);
  EXPECT_TRUE(has(h.messages(), "[RESTORE] Sale of " + short_of('B') + " was not sent before the stop – still held."));
}

// A position that sold a part before the stop comes back holding the rest, its part taken
// (so it is not sold again), at the cost of what it still holds.
TEST_F(Restore, APositionThatSoldAPartComesBackWithTheRest) {
  Settings s = h.engine().settings;
  s.DRY_RUN = true;
  h.start(s, h.clock);
  const std::int64_t id = open_position('P');
  journal().set_entry_price(id, 0.001, 2e-6);
  const std::int64_t part = journal().record_sale_intent(id, 1, "PARTIAL", 0.003, 0, h.clock.t, SaleSize{"400", true});
  journal().confirm_partial_sale(part, 90'000'000, h.clock.t);
  // Stopped while selling a second part: that one never went out.
  journal().record_sale_intent(id, 2, "PARTIAL", 0.003, 0, h.clock.t, SaleSize{"100", true});

  h.start(s, h.clock);
  h.run(restore_from_journal(h.engine()));

  const std::optional<Position> p = h.engine().trading.positions.find(mint_of('P'));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tokens, 600u);
  EXPECT_TRUE(p->partial_taken);
  EXPECT_DOUBLE_EQ(*p->entry_price, 2e-6);
  EXPECT_DOUBLE_EQ(p->amount, 0.250005 * 0.6);
  EXPECT_EQ(rows(journal(), "SELECT state FROM positions"), (std::vector<std::vector<std::string>>{{"open"}}));
  EXPECT_TRUE(node.requests.empty());
}

// A bought position whose buy landed at slot 9 into its associated account.
json buy_into_account(char c) {
  json tx = landed(signature_of(c), mint_of(c), -250'005'000, "0", "1000");
  tx["transaction"]["message"]["accountKeys"][1] = associated_address(mint_of(c));
  return tx;
}

// Empty means empty: only the position's own account, read by a node that has seen the
// buy land, with the buy's balances showing the tokens come, closes it; a node that lags
// behind (a list of no accounts, an account missing at an older slot, no buy to read)
// leaves it watched. An empty account's sale the journal never took is booked from the chain.
TEST_F(Restore, APositionIsEmptyOnlyWhenItsOwnAccountReadsSoPastItsBuy) {
  struct Case {
    const char* name;
    void (*chain)(Chain&, char);
    const char* state;   // the position's after the start
    const char* reason;  // its close reason
  };
  const std::vector<Case> cases = {
      {"held, though the token list lags", [](Chain& ch, char c) { ch.held[mint_of(c)] = "1000"; ch.lists_nothing = true; },
       "open", ""},
      {"missing at a slot before its buy", [](Chain& ch, char) { ch.slot = 8; ch.lists_nothing = true; }, "open", ""},
      {"missing, its buy not given by the node", [](Chain& ch, char c) { ch.transactions.erase(signature_of(c)); },
       "open", ""},
      {"missing, its buy's balances name another account",
       [](Chain& ch, char c) { ch.transactions[signature_of(c)] = landed(signature_of(c), mint_of(c), -250'005'000, "0", "1000"); },
       "open", ""},
      {"missing past its buy, nothing sold it", [](Chain&, char) {}, "closed", "EMPTY"},
      {"missing past its buy, sold by a sale the journal never took",
       [](Chain& ch, char c) {
         const std::string sale = std::string("Found") + c + std::string(82, '1');
         ch.signatures[associated_address(mint_of(c))] = json::array(
             {{{"signature", sale}, {"slot", 40}, {"err", nullptr}}, {{"signature", signature_of(c)}, {"slot", 9}, {"err", nullptr}}});
         ch.transactions[sale] = landed(sale, mint_of(c), 700'000'000, "1000", "0");
       },
       "closed", "FOUND"},
  };
  char c = 'K';
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    chain = Chain{};
    h.start(h.engine().settings, h.clock);
    const std::int64_t buy = sent_buy(c);
    journal().confirm_buy_and_open_position(buy, 0.001, 250'005'000, "1000", h.clock.t, 1e-6);
    chain.transactions[signature_of(c)] = buy_into_account(c);
    k.chain(chain, c);
    h.clear_log();
    h.run(restore_from_journal(h.engine()));
    h.drive([&] { return h.engine().tasks.running() == 0; });
    EXPECT_EQ(rows(journal(), "SELECT state, coalesce(close_reason, '') FROM positions WHERE mint = '" + mint_of(c) + "'"),
              (std::vector<std::vector<std::string>>{{k.state, k.reason}}));
    EXPECT_EQ(h.engine().trading.positions.find(mint_of(c)).has_value(), std::string(k.state) == "open");
    ++c;
  }
  // The sale found is booked with what it brought before its fee.
  EXPECT_EQ(rows(journal(), "SELECT reason, state, sol_received, fee FROM sale_attempts"),
            (std::vector<std::vector<std::string>>{{"FOUND", "confirmed", "700005000", "5000"}}));
}

// What the exits had seen comes back: the trailing stop's peak, the creator's sale, the curve left.
TEST_F(Restore, APositionComesBackWithWhatItsExitsHadSeen) {
  Settings s = h.engine().settings;
  s.DRY_RUN = true;
  h.start(s, h.clock);
  const std::int64_t id = open_position('T');
  journal().record_exit_marks(id, ExitMarks{750'000'000, true, true});
  h.start(s, h.clock);
  h.run(restore_from_journal(h.engine()));
  const std::optional<Position> p = h.engine().trading.positions.find(mint_of('T'));
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->peak_value, 0.75);
  EXPECT_TRUE(p->creator_sold);
  EXPECT_TRUE(p->off_curve);
}

}  // namespace
}  // namespace krv
