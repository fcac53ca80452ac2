#include "engine/trade/signing_check.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <tuple>

#include "engine/base/settings.h"
#include "engine/base/tasks.h"
#include "engine/base/together.h"
#include "engine/services/jupiter.h"
#include "engine/solana/base58.h"
#include "engine/solana/keypair.h"
#include "engine/solana/message_accounts.h"
#include "engine/solana/program_address.h"
#include "engine/solana/programs.h"
#include "engine/solana/transaction.h"
#include "engine/text/format.h"
#include "engine/trade/engine.h"
#include "engine/trade/transaction_policy.h"

namespace krv {

namespace asio = boost::asio;
using nlohmann::json;
using solana::OwnedTokenAccount;
using solana::TokenAccountState;

namespace {

constexpr std::int64_t kBpsWhole = 10'000;
// The node's error and log lines go into one record, so they are bounded.
constexpr std::size_t kLongestError = 200;
constexpr std::size_t kLongestLogTail = 200;
constexpr std::size_t kMostLogLines = 3;

// The text on one line and at most `longest` bytes, never cut inside a UTF-8 sequence.
std::string one_line(std::string text, std::size_t longest) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  if (text.size() <= longest) return text;
  std::size_t cut = longest;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

std::string changed(const std::string& account, const char* what) {
  return "the simulated transaction changes the wallet's token account " + account + " (its " + what +
         "); not signed";
}

// What of a token account changed, other than its amount; nothing when none did.
const char* changed_field(const TokenAccountState& before, const TokenAccountState& after) {
  if (after.mint != before.mint) return "mint";
  if (after.owner != before.owner) return "owner";
  if (after.delegate != before.delegate || after.delegated_amount != before.delegated_amount) return "delegate";
  if (after.close_authority != before.close_authority) return "close authority";
  return nullptr;
}


// Each lookup table of the message, as the chain holds it.
asio::awaitable<std::vector<std::optional<solana::RawAccount>>> read_tables(solana::RpcClient& client,
                                                                            std::vector<std::string> tables) {
  co_return co_await client.get_multiple_accounts(std::move(tables), solana::Commitment::confirmed);
}

std::vector<solana::PublicKey> table_of(const std::optional<solana::RawAccount>& account) {
  if (!account) throw std::invalid_argument("a lookup table of the transaction does not exist");
  if (account->owner != solana::address_lookup_table_program_id)
    throw std::invalid_argument("a lookup table of the transaction is not owned by the lookup table program");
  return solana::lookup_table_addresses(account->data);
}

// The before-and-after of the check, gathered as the node gives them.
struct Observed {
  std::uint64_t lamports_before = 0;
  std::vector<OwnedTokenAccount> watched;  // the wallet's token accounts the transaction can change
  std::uint64_t block_height = 0;
};

}  // namespace

std::optional<std::string> fee_refusal(std::uint64_t network_fee, std::uint64_t allowance_lamports, std::uint64_t tip) {
  if (static_cast<unsigned __int128>(network_fee) + tip <= allowance_lamports) return std::nullopt;
  if (tip == 0)
    return "the transaction's network fee of " + sol_text(network_fee) + " SOL is above fee_allowance_sol (" +
           sol_text(allowance_lamports) + " SOL); not signed";
  return "the transaction's network fee of " + sol_text(network_fee) + " SOL and its tip of " + std::to_string(tip) +
         " lamports come to more than fee_allowance_sol (" + sol_text(allowance_lamports) + " SOL); not signed";
}

std::optional<std::string> buy_refusal(const SimulatedChange& change, const TradeCheck& check) {
  using Wide = unsigned __int128;
  const Wide before = Wide{change.lamports_before} + change.wrapped_before;
  const Wide after = Wide{change.lamports_after} + change.wrapped_after;
  const Wide spent = before > after ? before - after : 0;
  // Nothing is bought that the wallet could not pay for with its allowance (a need past
  // every lamport there is counts as every lamport).
  const Wide need = std::min<Wide>(Wide{check.buy_lamports} + check.fee_allowance, std::numeric_limits<std::uint64_t>::max());
  if (before < need)
    return "the wallet holds " + sol_text(saturated_lamports(before)) + " SOL, less than the buy's " +
           sol_text(check.buy_lamports) + " SOL and " + sol_text(check.fee_allowance) +
           " SOL of fee allowance; not signed";
  const Wide allowed = Wide{check.most_buy_cost} + check.most_service_fee + check.fee_allowance;
  if (spent > allowed)
    return "the simulated buy would take " + sol_text(saturated_lamports(spent)) + " SOL, more than " +
           sol_text(check.most_buy_cost) + " + " + sol_text(check.most_service_fee) + " + " +
           sol_text(check.fee_allowance) + " allowed; not signed";
  if (change.tokens_after <= change.tokens_before) return std::string("the simulated buy brings no tokens; not signed");
  if (const std::uint64_t gained = change.tokens_after - change.tokens_before; gained < check.least_tokens)
    return "the simulated buy brings " + std::to_string(gained) + " raw tokens, fewer than the " +
           std::to_string(check.least_tokens) + " its amount buys on the curve less the slippage; not signed";
  return std::nullopt;
}

std::optional<std::string> sale_refusal(const SimulatedChange& change, const TradeCheck& check) {
  if (change.tokens_after >= change.tokens_before)
    return std::string("the simulated sale takes no tokens from the account it sells; not signed");
  if (const std::uint64_t taken = change.tokens_before - change.tokens_after; taken > check.tokens_sold)
    return "the simulated sale takes " + std::to_string(taken) + " raw tokens, more than the " +
           std::to_string(check.tokens_sold) + " asked; not signed";
  // The fees come out of what the sale brings, up to the allowance and the service's
  // fee. Summed in 128 bits, so that no amount the node reports can overflow.
  using Wide = unsigned __int128;
  const Wide before = Wide{change.lamports_before} + change.wrapped_before;
  const Wide after = Wide{change.lamports_after} + change.wrapped_after;
  if (after + check.fee_allowance + check.most_service_fee >= before + check.min_out_lamports) return std::nullopt;
  if (after >= before)
    return "the simulated sale would bring " + sol_text(saturated_lamports(after - before)) + " SOL, less than " +
           sol_text(check.min_out_lamports) + " expected; not signed";
  return "the simulated sale would take " + sol_text(saturated_lamports(before - after)) + " SOL instead of bringing " +
         sol_text(check.min_out_lamports) + "; not signed";
}

std::optional<std::string> wallet_account_refusal(const json& account) {
  if (!account.is_object()) return std::string("the simulated transaction closes the wallet; not signed");
  const auto owner = account.find("owner");
  if (owner == account.end() || !owner->is_string())
    return std::string("the simulated transaction leaves the wallet without an owner; not signed");
  if (owner->get_ref<const std::string&>() != solana::system_program_id)
    return "the simulated transaction hands the wallet to program " + text::excerpt(owner->get<std::string>(), 64) +
           "; not signed";
  // A plain wallet holds no data: base64 of nothing, or a space of 0.
  const auto space = account.find("space");
  const auto data = account.find("data");
  const bool no_space = space == account.end() || (space->is_number_unsigned() && space->get<std::uint64_t>() == 0);
  const bool no_data = data != account.end() && data->is_array() && !data->empty() && data->at(0).is_string() &&
                       data->at(0).get_ref<const std::string&>().empty();
  if (!no_space || !no_data) return std::string("the simulated transaction gives the wallet data; not signed");
  return std::nullopt;
}

std::optional<std::string> token_accounts_refusal(const std::vector<OwnedTokenAccount>& before,
                                                  const std::map<std::string, std::optional<TokenAccountState>>& after,
                                                  const std::string& traded_account, TradeSide side) {
  for (const OwnedTokenAccount& account : before) {
    auto found = after.find(account.address);
    if (found == after.end()) return "the simulation did not show the wallet's token account " + account.address + "; not signed";
    const std::optional<TokenAccountState>& now = found->second;
    const bool wrapped_sol = account.state.mint == solana::wrapped_sol_mint;
    if (!now) {
      if (account.state.amount == 0) continue;
      if (wrapped_sol)
        return "the simulated transaction unwraps the " + sol_text(account.state.amount) +
               " SOL of wrapped SOL the wallet already held in " + account.address + "; not signed";
      return "the simulated transaction closes the wallet's token account " + account.address +
             ", which holds tokens; not signed";
    }
    if (const char* field = changed_field(account.state, *now)) return changed(account.address, field);
    // Wrapped SOL is SOL: what it gains or loses counts with the lamports.
    if (now->amount == account.state.amount || wrapped_sol) continue;
    const bool traded_way = account.address == traded_account &&
                            (side == TradeSide::Buy ? now->amount > account.state.amount : now->amount < account.state.amount);
    if (!traded_way) return changed(account.address, "amount");
  }
  return std::nullopt;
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

std::uint64_t sale_floor(const QuoteTerms& quote, const std::string& input_mint, const std::string& output_mint,
                         std::uint64_t amount, std::int64_t slippage_bps) {
  if (quote.input_mint != input_mint || quote.output_mint != output_mint)
    throw SigningRefused("the quote sells " + text::excerpt(quote.input_mint, 64) + " for " +
                         text::excerpt(quote.output_mint, 64) + ", not the token for SOL as asked; not signed");
  if (quote.in_amount != amount)
    throw SigningRefused("the quote is for another amount than the " + std::to_string(amount) + " asked; not signed");
  if (quote.slippage_bps != slippage_bps || (!quote.swap_mode.empty() && quote.swap_mode != "ExactIn"))
    throw SigningRefused("the quote is not at the slippage asked, exact in; not signed");
  const unsigned __int128 out = quote.out_amount.value_or(0);
  const auto floor = static_cast<std::uint64_t>(out * static_cast<std::uint64_t>(kBpsWhole - slippage_bps) / kBpsWhole);
  if (floor == 0) throw SigningRefused("the quote gives no amount out to hold the sale to; not signed");
  // The swap is held on chain to the quote's own minimum: one below the floor would
  // let the sale land for less.
  if (quote.other_amount_threshold.value_or(0) < floor)
    throw SigningRefused("the quote holds the swap to " + std::to_string(quote.other_amount_threshold.value_or(0)) +
                         ", less than the " + std::to_string(floor) + " its amount out less the slippage comes to; not signed");
  return floor;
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

namespace {

// The wallet before the transaction, what it names and whether its instructions may
// be signed at all. Throws SigningRefused for a transaction that asks for more than a trade.
asio::awaitable<Observed> observe_before(Engine& e, const solana::Transaction& tx, const TradeCheck& check,
                                         const solana::PublicKey& wallet) {
  std::vector<std::string> tables;
  for (const auto& lookup : tx.address_table_lookups()) tables.push_back(solana::base58_encode(lookup.table_key));
  // The reads go out together: one round trip to the node. (Each built apart from the
  // co_await: GCC 12 destroys temporaries around a suspension twice.)
  auto read_balance = e.client.get_balance(check.wallet, solana::Commitment::confirmed);
  auto read_lookups = read_tables(e.client, std::move(tables));
  auto read_height = e.client.get_block_height(solana::Commitment::confirmed);
  auto [lamports, raw_tables, height] =
      co_await together(std::move(read_balance), std::move(read_lookups), std::move(read_height));
  if (!lamports) throw std::invalid_argument("the node gave no balance for the wallet");

  std::vector<std::vector<solana::PublicKey>> table_addresses;
  for (const auto& raw : raw_tables) table_addresses.push_back(table_of(raw));
  const std::vector<solana::MessageAccount> accounts = solana::message_accounts(tx, table_addresses);
  TradeIntent intent{wallet, std::nullopt};
  if (check.side == TradeSide::Sale) intent.sold_account = solana::public_key_from_base58(check.sold_account);
  if (auto refusal = instruction_refusal(tx, accounts, intent)) throw SigningRefused(*refusal);
  // What the chain will hold it to, whenever it lands: its own limits, before any simulation.
  if (auto refusal = trade_terms_refusal(tx, accounts, check)) throw SigningRefused(*refusal);
  // A tip is paid as surely as the fee: the allowance holds both.
  if (auto refusal = fee_refusal(network_fee_lamports(tx), check.fee_allowance, tip_paid(tx, accounts, check)))
    throw SigningRefused(*refusal);

  // A transaction can change only the accounts it names writable: of those, the wallet's
  // token accounts are read, whatever else the wallet holds (a wallet with many
  // positions costs no more a check).
  std::vector<std::string> writable;
  for (const solana::MessageAccount& account : accounts)
    if (account.writable && account.key != wallet) writable.push_back(solana::base58_encode(account.key));
  std::sort(writable.begin(), writable.end());
  writable.erase(std::unique(writable.begin(), writable.end()), writable.end());
  Observed seen{*lamports, {}, height};
  seen.watched = co_await e.client.get_token_accounts_among(check.wallet, std::move(writable));
  co_return seen;
}

// The wallet's token account the trade moves: for a sale the one it sells from, which
// the transaction must be able to change; for a buy the associated account it names.
std::string traded_account(const solana::Transaction& tx, const TradeCheck& check, const Observed& seen) {
  if (check.side == TradeSide::Sale) {
    const bool named = std::any_of(seen.watched.begin(), seen.watched.end(),
                                   [&](const auto& a) { return a.address == check.sold_account; });
    if (!named) throw SigningRefused("the transaction does not take the tokens from the account they are sold from; not signed");
    return check.sold_account;
  }
  std::optional<std::string> named = named_token_account(tx, check.wallet, check.mint);
  if (!named) throw SigningRefused("the transaction names no token account of the wallet for the token; not signed");
  return *named;
}

// The traded account's entry among the watched ones; a buy's account that does not
// exist yet is added as empty, for the wallet and the mint.
const OwnedTokenAccount& traded_entry(Observed& seen, const std::string& address, const TradeCheck& check) {
  auto found = std::find_if(seen.watched.begin(), seen.watched.end(), [&](const auto& a) { return a.address == address; });
  if (found != seen.watched.end()) return *found;
  seen.watched.push_back({address, TokenAccountState{check.mint, check.wallet, 0}});
  return seen.watched.back();
}

// The wallet's wrapped SOL before the transaction and as the simulation leaves it: it
// counts as SOL, so that proceeds left wrapped are proceeds and SOL unwrapped is none.
void count_wrapped_sol(const std::vector<OwnedTokenAccount>& watched,
                       const std::map<std::string, std::optional<TokenAccountState>>& after, SimulatedChange& change) {
  for (const OwnedTokenAccount& account : watched) {
    if (account.state.mint != solana::wrapped_sol_mint) continue;
    change.wrapped_before += account.state.amount;
    if (const auto& now = after.at(account.address)) change.wrapped_after += now->amount;
  }
}

}  // namespace

asio::awaitable<CheckedTransaction> check_before_signing(Engine& e, const solana::Transaction& tx, TradeCheck check) {
  std::string cause;
  try {
    const solana::PublicKey wallet = solana::public_key_from_base58(check.wallet);
    // Sign only what was asked for: the wallet pays for it and no one else must sign it.
    if (!tx.wallet_is_sole_signer(wallet))
      throw SigningRefused("the transaction is not the wallet's alone (fee payer or signers); not signed");
    if (auto refusal = fee_refusal(network_fee_lamports(tx), check.fee_allowance)) throw SigningRefused(*refusal);

    Observed seen = co_await observe_before(e, tx, check, wallet);
    const std::string traded = traded_account(tx, check, seen);
    const std::uint64_t tokens_before = traded_entry(seen, traded, check).state.amount;

    std::vector<std::string> addresses{check.wallet};
    for (const OwnedTokenAccount& account : seen.watched) addresses.push_back(account.address);
    const std::vector<std::uint8_t> wire = tx.serialize();
    const solana::SimulationResult sim = co_await e.client.simulate_transaction(wire, addresses);
    if (!sim.err.is_null()) throw SigningRefused(simulation_refusal(sim.err, sim.logs));

    if (auto refusal = wallet_account_refusal(sim.accounts.at(0))) throw SigningRefused(*refusal);
    std::map<std::string, std::optional<TokenAccountState>> after;
    for (std::size_t i = 1; i < addresses.size(); ++i)
      after[addresses[i]] = sim.accounts.at(i).is_null() ? std::nullopt
                                                         : std::optional(solana::token_account_state(sim.accounts[i]));
    if (auto refusal = token_accounts_refusal(seen.watched, after, traded, check.side)) throw SigningRefused(*refusal);

    SimulatedChange change;
    change.lamports_before = seen.lamports_before;
    change.lamports_after = solana::account_lamports(sim.accounts.at(0));
    change.tokens_before = tokens_before;
    if (const auto& now = after.at(traded)) change.tokens_after = now->amount;
    count_wrapped_sol(seen.watched, after, change);
    const std::optional<std::string> refusal =
        check.side == TradeSide::Buy ? buy_refusal(change, check) : sale_refusal(change, check);
    if (refusal) throw SigningRefused(*refusal);
    co_return CheckedTransaction{seen.block_height};
  } catch (const SigningRefused&) {
    throw;
  } catch (const std::exception& ex) {
    if (is_cancellation(ex)) throw;
    cause = ex.what();
  }
  // What cannot be checked is not signed.
  throw SigningRefused("the check before signing could not be made (" + cause + "); not signed");
}

}  // namespace krv
