#include "engine/trade/signing_check.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <limits>
#include <string_view>
#include <tuple>

#include "engine/base/settings.h"
#include "engine/base/tasks.h"
#include "engine/solana/base58.h"
#include "engine/solana/keypair.h"
#include "engine/solana/program_address.h"
#include "engine/solana/rpc_client.h"
#include "engine/solana/transaction.h"
#include "engine/text/format.h"
#include "engine/trade/engine.h"

namespace krv {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr double kLamportsPerSol = 1e9;
// The node's error and log lines go into one record, so they are bounded.
constexpr std::size_t kLongestError = 200;
constexpr std::size_t kLongestLogTail = 200;
constexpr std::size_t kMostLogLines = 3;

std::string sol_text(std::uint64_t lamports) {
  return text::fixed(static_cast<double>(lamports) / kLamportsPerSol, 4);
}

// The text on one line and at most `longest` bytes, never cut inside a UTF-8 sequence.
std::string one_line(std::string text, std::size_t longest) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  if (text.size() <= longest) return text;
  std::size_t cut = longest;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

// The raw balance of `mint` that a jsonParsed token account holds for `wallet`. An
// account that does not exist holds none, and neither does one that is someone
// else's or another mint's: tokens there are not the wallet's.
std::uint64_t wallet_tokens(const json& account, const std::string& wallet, const std::string& mint) {
  if (account.is_null()) return 0;
  const solana::TokenAccountState state = solana::token_account_state(account);
  return state.owner == wallet && state.mint == mint ? state.amount : 0;
}

// The token account's state before the transaction; null when none is to be read.
asio::awaitable<json> token_state_before(solana::RpcClient& client, std::optional<std::string> account) {
  if (!account) co_return json();
  co_return co_await client.get_account_info_parsed(std::move(*account), solana::Commitment::confirmed);
}

// The wallet's balances before `tx` and as its simulation leaves them. The token
// balance before is read only when `tokens_before` (a sale's rule needs SOL alone).
asio::awaitable<SimulatedChange> simulate_change(Engine& e, const solana::Transaction& tx, const std::string& wallet,
                                                 const std::string& mint, bool tokens_before) {
  std::string cause;
  try {
    const std::optional<std::string> token_account = named_token_account(tx, wallet, mint);
    std::vector<std::string> addresses{wallet};
    if (token_account) addresses.push_back(*token_account);
    const std::vector<std::uint8_t> wire = tx.serialize();

    // The reads and the simulation go out together: one round trip to the node, not
    // three. Each runs to its end, so that an error is the call's own and never the
    // cancellation of one call by another's failure. (Built apart from the co_await:
    // GCC 12 mishandles temporaries that live across a suspension.)
    const auto executor = co_await asio::this_coro::executor;
    auto balance = asio::co_spawn(executor, e.client.get_balance(wallet, solana::Commitment::confirmed), asio::deferred);
    auto account = asio::co_spawn(
        executor, token_state_before(e.client, tokens_before ? token_account : std::nullopt), asio::deferred);
    auto simulation = asio::co_spawn(executor, e.client.simulate_transaction(wire, addresses), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(balance), std::move(account), std::move(simulation));
    auto results = co_await std::move(group).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (std::exception_ptr error : {std::get<1>(results), std::get<3>(results), std::get<5>(results)})
      if (error) std::rethrow_exception(error);
    const std::optional<std::uint64_t>& lamports = std::get<2>(results);
    const json& token_state = std::get<4>(results);
    const solana::SimulationResult& sim = std::get<6>(results);

    if (!sim.err.is_null()) throw SigningRefused(simulation_refusal(sim.err, sim.logs));
    if (!lamports) throw std::invalid_argument("the node gave no balance for the wallet");
    SimulatedChange change;
    change.lamports_before = *lamports;
    change.lamports_after = solana::account_lamports(sim.accounts.at(0));
    change.tokens_before = wallet_tokens(token_state, wallet, mint);
    change.tokens_after = token_account ? wallet_tokens(sim.accounts.at(1), wallet, mint) : change.tokens_before;
    co_return change;
  } catch (const SigningRefused&) {
    throw;
  } catch (const std::exception& ex) {
    if (is_cancellation(ex)) throw;
    cause = ex.what();
  }
  // What cannot be checked is not signed.
  throw SigningRefused("the simulation before signing could not be made (" + cause + "); not signed");
}

}  // namespace

std::optional<std::string> buy_refusal(const SimulatedChange& change, std::uint64_t buy_lamports,
                                       std::uint64_t allowance_lamports) {
  const std::uint64_t spent =
      change.lamports_before > change.lamports_after ? change.lamports_before - change.lamports_after : 0;
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t allowed = buy_lamports > most - allowance_lamports ? most : buy_lamports + allowance_lamports;
  if (spent > allowed)
    return "the simulated buy would take " + sol_text(spent) + " SOL, more than " + sol_text(buy_lamports) + " + " +
           sol_text(allowance_lamports) + " allowed; not signed";
  if (change.tokens_after <= change.tokens_before) return std::string("the simulated buy brings no tokens; not signed");
  return std::nullopt;
}

std::optional<std::string> sale_refusal(const SimulatedChange& change, std::uint64_t min_out_lamports,
                                        std::uint64_t allowance_lamports) {
  // The fees come out of what the sale brings, up to the allowance. Summed in 128
  // bits, so that no amount the node reports can overflow the comparison.
  using Wide = unsigned __int128;
  if (Wide{change.lamports_after} + allowance_lamports >= Wide{change.lamports_before} + min_out_lamports)
    return std::nullopt;
  if (change.lamports_after >= change.lamports_before)
    return "the simulated sale would bring " + sol_text(change.lamports_after - change.lamports_before) +
           " SOL, less than " + sol_text(min_out_lamports) + " expected; not signed";
  return "the simulated sale would take " + sol_text(change.lamports_before - change.lamports_after) +
         " SOL instead of bringing " + sol_text(min_out_lamports) + "; not signed";
}

std::string simulation_refusal(const json& err, const std::vector<std::string>& logs) {
  std::string out =
      "the simulation failed: " + one_line(err.is_string() ? err.get<std::string>() : err.dump(), kLongestError);
  // The last lines say where it failed; a long run of them would drown the record.
  std::string tail;
  for (std::size_t i = 0; i < logs.size() && i < kMostLogLines; ++i) {
    const std::string line = one_line(logs[logs.size() - 1 - i], kLongestLogTail + 1);
    std::string joined = tail.empty() ? line : line + " | " + tail;
    if (joined.size() > kLongestLogTail) break;
    tail = std::move(joined);
  }
  if (!tail.empty()) out += " (" + tail + ")";
  return out + "; not signed";
}

std::uint64_t lamports_of(double sol) {
  if (!(sol > 0)) return 0;
  const double lamports = std::round(sol * kLamportsPerSol);
  // 2^64: the first amount a 64-bit count cannot hold.
  if (lamports >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(lamports);
}

std::optional<std::string> named_token_account(const solana::Transaction& tx, const std::string& wallet,
                                               const std::string& mint) {
  const solana::PublicKey owner = solana::public_key_from_base58(wallet);
  const solana::PublicKey mint_key = solana::public_key_from_base58(mint);
  const auto& keys = tx.account_keys();
  for (std::string_view program : {solana::token_program_id, solana::token_2022_program_id}) {
    const solana::PublicKey account =
        solana::associated_token_address(owner, mint_key, solana::public_key_from_base58(program));
    if (std::find(keys.begin(), keys.end(), account) != keys.end()) return solana::base58_encode(account);
  }
  return std::nullopt;
}

asio::awaitable<void> check_buy_by_simulation(Engine& e, const solana::Transaction& tx, const std::string& wallet,
                                              const std::string& mint) {
  const SimulatedChange change = co_await simulate_change(e, tx, wallet, mint, /*tokens_before=*/true);
  if (auto refusal = buy_refusal(change, lamports_of(e.settings.BUY_AMOUNT), lamports_of(e.settings.FEE_ALLOWANCE)))
    throw SigningRefused(*refusal);
}

asio::awaitable<void> check_sale_by_simulation(Engine& e, const solana::Transaction& tx, const std::string& wallet,
                                               const std::string& mint, std::uint64_t min_out_lamports) {
  const SimulatedChange change = co_await simulate_change(e, tx, wallet, mint, /*tokens_before=*/false);
  if (auto refusal = sale_refusal(change, min_out_lamports, lamports_of(e.settings.FEE_ALLOWANCE)))
    throw SigningRefused(*refusal);
}

}  // namespace krv
