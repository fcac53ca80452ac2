#include "engine/trade/books.h"

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/base/tasks.h"
#include "engine/base/together.h"
#include "engine/services/notices.h"
#include "engine/solana/base58.h"
#include "engine/solana/instructions.h"
#include "engine/solana/keypair.h"
#include "engine/solana/program_address.h"
#include "engine/solana/programs.h"
#include "engine/solana/rpc_client.h"
#include "engine/solana/transaction.h"
#include "engine/text/format.h"
#include "engine/trade/confirmation.h"
#include "engine/trade/engine.h"
#include "engine/trade/failures.h"
#include "engine/trade/fills.h"
#include "engine/trade/trading_state.h"
#include "engine/trade/wallet.h"

namespace krv {

namespace asio = boost::asio;

namespace {

// A start waits this long at most for the node to say which cluster it serves.
constexpr int kGenesisTries = 6;
constexpr auto kFirstPause = std::chrono::milliseconds(500);
// How many of an emptied account's latest transactions are searched for its sale.
constexpr std::size_t kSaleSearchDepth = 25;
// SPL Token's account layout (both programs): mint (32), owner (32), amount (u64, little-endian).
constexpr std::size_t kTokenAmountOffset = 64;

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::string> read_genesis_hash(Engine& e) {
  auto pause = kFirstPause;
  for (int attempt = 1;; ++attempt) {
    try {
      co_return co_await e.client.get_genesis_hash();
    } catch (const solana::RpcError&) {
      if (attempt == kGenesisTries) throw;
    }
    co_await pause_for(pause);
    pause *= 2;
  }
}

std::string wallet_of(Engine& e) { return load_wallet_keypair(e.settings).public_key_base58(); }

// The wallet's associated account of `mint` under either token program, from `accounts`.
std::optional<SourceAccount> associated_of(const std::vector<solana::OwnedTokenAccount>& accounts,
                                           const std::string& owner, const std::string& mint) {
  const solana::PublicKey owner_key = solana::public_key_from_base58(owner);
  const solana::PublicKey mint_key = solana::public_key_from_base58(mint);
  for (std::string_view program : {solana::token_program_id, solana::token_2022_program_id}) {
    const std::string address = solana::base58_encode(
        solana::associated_token_address(owner_key, mint_key, solana::public_key_from_base58(program)));
    for (const auto& account : accounts)
      if (account.address == address && account.state.owner == owner && account.state.mint == mint)
        return SourceAccount{address, account.state.amount};
  }
  return std::nullopt;
}

// The wallet's associated accounts of `mint` under the two token programs, classic first.
std::vector<std::string> associated_addresses(const std::string& owner, const std::string& mint) {
  const solana::PublicKey owner_key = solana::public_key_from_base58(owner);
  const solana::PublicKey mint_key = solana::public_key_from_base58(mint);
  std::vector<std::string> addresses;
  for (std::string_view program : {solana::token_program_id, solana::token_2022_program_id})
    addresses.push_back(solana::base58_encode(
        solana::associated_token_address(owner_key, mint_key, solana::public_key_from_base58(program))));
  return addresses;
}

// The raw tokens a token account holds, read by its layout; throws for any other account.
std::uint64_t token_amount_of(const solana::RawAccount& account) {
  if ((account.owner != solana::token_program_id && account.owner != solana::token_2022_program_id) ||
      account.data.size() < kTokenAmountOffset + 8)
    throw std::invalid_argument("an associated token address holds an account that is no token account");
  std::uint64_t amount = 0;
  for (int i = 7; i >= 0; --i) amount = (amount << 8) | account.data[kTokenAmountOffset + static_cast<std::size_t>(i)];
  return amount;
}

// The position's trades that landed, as the book and the journal know them.
struct LandedTrades {
  std::optional<std::string> buy;
  std::optional<std::string> last_sale;  // its last confirmed partial sale
};

LandedTrades landed_trades_of(Engine& e, const std::string& mint) {
  LandedTrades trades;
  const Position* p = e.trading.positions.get(mint);
  if (!p) return trades;
  if (!p->buy_signature.empty()) trades.buy = p->buy_signature;
  if (!p->journal_id) return trades;
  try {
    for (const HeldPosition& held : e.journal.open_positions())
      if (held.id == p->journal_id) {
        if (!trades.buy) trades.buy = held.buy_signature;
        trades.last_sale = held.last_sale_signature;
      }
  } catch (const JournalError&) {
    // Without its sale's slot the buy's still holds the reads back.
  }
  return trades;
}

// Whether `tx` (landed without error) left tokens of `mint` in one of the wallet's `accounts`.
bool tokens_arrived(const solana::ConfirmedTransaction& tx, const std::string& owner, const std::string& mint,
                    const std::vector<std::string>& accounts) {
  if (const auto err = tx.meta.find("err"); err != tx.meta.end() && !err->is_null()) return false;
  const auto post = tx.meta.find("postTokenBalances");
  if (post == tx.meta.end() || !post->is_array()) return false;
  for (const auto& balance : *post) {
    if (!balance.is_object() || balance.value("mint", "") != mint || balance.value("owner", "") != owner) continue;
    const auto index = balance.find("accountIndex");
    if (index == balance.end() || !index->is_number_unsigned() || index->get<std::size_t>() >= tx.account_keys.size())
      continue;
    if (std::find(accounts.begin(), accounts.end(), tx.account_keys[index->get<std::size_t>()]) == accounts.end())
      continue;
    static const nlohmann::json::json_pointer amount_at("/uiTokenAmount/amount");
    if (balance.contains(amount_at) && balance.at(amount_at).is_string() &&
        solana::raw_amount(balance.at(amount_at)) > 0)
      return true;
  }
  return false;
}

// The slot a landed transaction is in; nothing when the node does not give it.
asio::awaitable<std::optional<std::uint64_t>> landed_slot(Engine& e, std::optional<std::string> signature,
                                                          std::optional<solana::ConfirmedTransaction>* kept = nullptr) {
  if (!signature) co_return std::uint64_t{0};
  std::optional<solana::ConfirmedTransaction> tx = co_await e.client.get_transaction(*signature);
  if (!tx) co_return std::nullopt;
  const std::uint64_t slot = tx->slot;
  if (kept) *kept = std::move(tx);
  co_return slot;
}

// The token program that owns the wallet's associated account `address` of `mint`.
solana::PublicKey token_program_of(const std::string& owner, const std::string& mint, const std::string& address) {
  const solana::PublicKey classic = solana::public_key_from_base58(solana::token_program_id);
  const solana::PublicKey derived = solana::associated_token_address(
      solana::public_key_from_base58(owner), solana::public_key_from_base58(mint), classic);
  return solana::base58_encode(derived) == address ? classic : solana::public_key_from_base58(solana::token_2022_program_id);
}

// The close's transaction, signed, with the height at which it was made.
asio::awaitable<Outgoing> signed_close(Engine& e, const std::string& mint, const std::string& account) {
  const solana::Keypair wallet = load_wallet_keypair(e.settings);
  const std::string owner = wallet.public_key_base58();
  auto read_latest = e.client.get_latest_blockhash(solana::Commitment::confirmed);
  auto read_height = e.client.get_block_height(solana::Commitment::confirmed);
  auto [latest, height] = co_await together(std::move(read_latest), std::move(read_height));
  const std::array instructions = {solana::close_token_account(
      solana::public_key_from_base58(account), wallet.public_key(), wallet.public_key(), token_program_of(owner, mint, account))};
  solana::Transaction tx =
      solana::build_transaction(wallet.public_key(), solana::public_key_from_base58(latest.blockhash), instructions);
  tx.sign(wallet);
  co_return outgoing(tx, height);
}

// A close the chain settled: the rent back (net of the fee) or the cause.
asio::awaitable<void> apply_close(Engine& e, std::int64_t close_id, std::string mint, std::string signature,
                                  TxSettlement settled) {
  const std::string short_mint = text::first6(mint);
  if (settled.outcome != TxOutcome::Confirmed) {
    std::optional<std::int64_t> fee;
    if (settled.outcome == TxOutcome::Failed) fee = co_await read_fee(e, signature);
    record_after_the_fact(e.log, "the failed close of " + mint,
                          [&] { e.journal.close_settled(close_id, failure_of(settled.outcome), settled.cause, e.clock.now(), fee); });
    e.log.warning("[CLOSE] The emptied token account of " + short_mint + " was not closed: " + settled.cause);
    co_return;
  }
  std::optional<SaleFill> fill = co_await read_sale_fill(e, signature);
  record_after_the_fact(e.log, "the close of " + mint, [&] {
    e.journal.confirm_close(close_id, fill ? std::optional(fill->sol_received) : std::nullopt,
                            fill ? fill->fee : std::nullopt, e.clock.now());
  });
  e.log.info("[CLOSE] Closed the emptied token account of " + short_mint +
             (fill ? " | " + text::fixed(to_sol(fill->sol_received), 6) + " SOL of rent back" : std::string()) +
             " | tx " + signature);
}

asio::awaitable<void> follow_close(Engine& e, PendingClose close) {
  const TxSettlement settled = co_await follow_sent(e, *close.sent);
  co_await apply_close(e, close.id, close.mint, close.sent->signature, settled);
}

}  // namespace

std::optional<std::string> foreign_journal_refusal(const JournalOwner& owner, const JournalOwner& current,
                                                   const std::string& journal_file) {
  if (owner == current) return std::nullopt;
  return journal_file + " holds the trades of wallet " + owner.wallet + " on the cluster with genesis hash " +
         owner.cluster + "; this start uses wallet " + current.wallet + " on the cluster with genesis hash " +
         current.cluster + ". Start with that wallet and node, or move the journal aside (for example: mv " +
         journal_file + " " + journal_file + ".old) to begin a new one";
}

asio::awaitable<void> check_journal_owner(Engine& e) {
  if (e.settings.DRY_RUN) co_return;
  // Named apart from the co_await: GCC 12 destroys temporaries around a suspension twice.
  const std::string cluster = co_await read_genesis_hash(e);
  const JournalOwner current{wallet_of(e), cluster};
  const std::optional<JournalOwner> owner = e.journal.owner();
  if (!owner) {
    e.journal.set_owner(current, e.clock.now());
    co_return;
  }
  if (auto refusal = foreign_journal_refusal(*owner, current, journal_path(false).string()))
    throw ForeignJournal(*refusal);
}

asio::awaitable<std::optional<SourceAccount>> read_source_account(Engine& e, std::string owner, std::string mint) {
  const std::vector<solana::OwnedTokenAccount> accounts =
      co_await e.client.get_token_accounts_of_mint(owner, mint, solana::Commitment::confirmed);
  co_return associated_of(accounts, owner, mint);
}

asio::awaitable<Holding> confirm_empty(Engine& e, std::string owner, std::string mint) {
  try {
    const std::vector<std::string> accounts = associated_addresses(owner, mint);
    auto read_classic = e.client.get_account_at(accounts[0], solana::Commitment::confirmed);
    auto read_2022 = e.client.get_account_at(accounts[1], solana::Commitment::confirmed);
    const auto [classic, token_2022] = co_await together(std::move(read_classic), std::move(read_2022));
    for (const solana::AccountAtSlot* read : {&classic, &token_2022})
      if (read->account && token_amount_of(*read->account) > 0) co_return Holding::Holds;
    // Read empty: believed only from a node that has seen the position's last trade land.
    const LandedTrades trades = landed_trades_of(e, mint);
    std::optional<solana::ConfirmedTransaction> buy;
    const std::optional<std::uint64_t> bought_at = co_await landed_slot(e, trades.buy, &buy);
    const std::optional<std::uint64_t> sold_at = co_await landed_slot(e, trades.last_sale);
    if (!bought_at || !sold_at) co_return Holding::Unknown;
    const std::uint64_t last_trade = std::max(*bought_at, *sold_at);
    if (std::min(classic.slot, token_2022.slot) < last_trade) co_return Holding::Unknown;
    if (buy && !tokens_arrived(*buy, owner, mint, accounts)) co_return Holding::Unknown;
    co_return Holding::Empty;
  } catch (const std::exception& ex) {
    if (is_cancellation(ex)) throw;
    co_return Holding::Unknown;
  }
}

namespace {

// A sale of `mint` by the wallet among the latest transactions of its associated
// accounts that is none of `known`; nothing when none is found. Throws when the node
// cannot be read.
struct FoundSale {
  std::string signature;
  SaleFill fill;
};

asio::awaitable<std::optional<FoundSale>> find_unjournaled_sale(Engine& e, std::string owner, std::string mint,
                                                                  LandedTrades known) {
  for (const std::string& account : associated_addresses(owner, mint)) {
    const std::vector<solana::AddressSignature> listed =
        co_await e.client.get_signatures_for_address(account, kSaleSearchDepth);
    for (const solana::AddressSignature& entry : listed) {
      if (entry.failed || entry.signature == known.buy || entry.signature == known.last_sale) continue;
      const std::optional<solana::ConfirmedTransaction> tx = co_await e.client.get_transaction(entry.signature);
      if (!tx) continue;
      if (std::optional<SaleFill> fill = sale_in(*tx, owner, mint)) co_return FoundSale{entry.signature, *fill};
    }
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> settle_emptied_position(Engine& e, std::int64_t position_id, std::string mint) {
  const std::string owner = wallet_of(e);
  std::optional<FoundSale> found;
  try {
    // The book no longer holds it: what it traded comes from the journal.
    LandedTrades known;
    for (const HeldPosition& held : e.journal.open_positions())
      if (held.id == position_id) known = LandedTrades{held.buy_signature, held.last_sale_signature};
    found = co_await find_unjournaled_sale(e, owner, mint, known);
  } catch (const std::exception& ex) {
    if (is_cancellation(ex)) throw;
    e.log.warning("[RESTORE] Could not search the transactions of " + text::first6(mint) + "'s token account for its sale: " +
                  text::excerpt(ex.what()));
  }
  if (!found) {
    record_after_the_fact(e.log, "the close of " + mint,
                          [&] { e.journal.close_position(position_id, "EMPTY", e.clock.now()); });
    e.log.warning("[POS] Position " + mint + " has no tokens left in the wallet – closed.");
    co_return;
  }
  record_after_the_fact(e.log, "the sale of " + mint + " found on the chain", [&] {
    e.journal.record_found_sale(position_id, found->signature, found->fill.sol_received, found->fill.fee, e.clock.now());
  });
  e.log.warning("[RESTORE] Sale of " + text::first6(mint) + " found on the chain, not in the journal | " +
                text::fixed(to_sol(found->fill.sol_received), 6) + " SOL | tx " + found->signature +
                " – booked, position closed");
  co_await close_emptied_account(e, position_id, mint);
}

asio::awaitable<void> report_untracked_holdings(Engine& e) {
  if (e.settings.DRY_RUN || e.settings.PRIVATE_KEY_STR.empty()) co_return;
  const std::string owner = wallet_of(e);
  std::vector<solana::OwnedTokenAccount> accounts;
  try {
    const std::string classic_program(solana::token_program_id), program_2022(solana::token_2022_program_id);
    auto read_classic = e.client.get_token_accounts_of_program(owner, classic_program);
    auto read_2022 = e.client.get_token_accounts_of_program(owner, program_2022);
    auto [classic, token_2022] = co_await together(std::move(read_classic), std::move(read_2022));
    accounts = std::move(classic);
    accounts.insert(accounts.end(), token_2022.begin(), token_2022.end());
  } catch (const std::exception& ex) {
    if (is_cancellation(ex)) throw;
    e.log.warning(std::string("[POS] Could not compare the wallet's tokens with the positions: ") + ex.what());
    co_return;
  }
  std::map<std::string, std::uint64_t> held;
  for (const auto& account : accounts)
    if (account.state.amount > 0 && account.state.mint != solana::wrapped_sol_mint)
      held[account.state.mint] += account.state.amount;
  // Tracked now, or bought meanwhile: no longer untracked. Gone from the wallet: likewise.
  std::erase_if(e.trading.untracked, [&](const auto& entry) {
    return !held.contains(entry.first) || e.trading.positions.find(entry.first).has_value();
  });
  for (const auto& [mint, amount] : held) {
    if (e.trading.positions.find(mint) || e.trading.buying.contains(mint) || e.journal.has_pending_buy(mint) ||
        e.journal.has_open_position(mint) || e.trading.selling.contains(mint))
      continue;
    const bool known = e.trading.untracked.contains(mint);
    e.trading.untracked[mint] = amount;
    if (known) continue;
    e.log.warning("[POS] The wallet holds " + std::to_string(amount) + " raw units of " + mint +
                  ", which no position tracks – /sell " + mint + " sells them");
  }
}

asio::awaitable<void> sweep_untracked_holdings(Engine& e) {
  if (e.settings.DRY_RUN || e.settings.PRIVATE_KEY_STR.empty()) co_return;
  for (;;) {
    co_await pause_for(std::chrono::seconds(kUntrackedSweepSeconds));
    try {
      co_await report_untracked_holdings(e);
    } catch (const std::exception& ex) {
      if (is_cancellation(ex)) throw;
      e.log.warning(std::string("[POS] The sweep of the wallet's tokens failed: ") + ex.what());
    }
  }
}

asio::awaitable<void> close_emptied_account(Engine& e, std::int64_t position_id, std::string mint) {
  const std::string short_mint = text::first6(mint);
  std::int64_t close_id = 0;
  try {
    if (mint == solana::wrapped_sol_mint) co_return;
    const std::string owner = wallet_of(e);
    const std::optional<SourceAccount> source = co_await read_source_account(e, owner, mint);
    if (!source) co_return;
    if (source->amount > 0) {
      // Its rent stays in it: the record says why, and what is left in it.
      e.log.warning("[CLOSE] The token account of " + short_mint + " still holds " + std::to_string(source->amount) +
                    " raw tokens after the sale – not closed; its rent stays in it");
      co_return;
    }
    // Journaled before anything is built: a stop at any later instant finds it.
    close_id = e.journal.record_close_intent(position_id, source->address, e.clock.now());
    Outgoing out = co_await signed_close(e, mint, source->address);
    e.journal.close_sent(close_id, out.sent, e.clock.now());
    const SendResult sent = co_await send_signed(e, out.wire, std::chrono::seconds(5));
    if (!sent.unanswered.empty())
      e.log.warning("[CLOSE] No answer to the close of " + short_mint + "'s token account (" + sent.unanswered +
                    ") – following tx " + out.sent.signature + " anyway");
    const LandingWindow window = window_of(out.sent);
    std::optional<std::vector<std::uint8_t>> wire(std::move(out.wire));
    const TxSettlement settled = co_await follow_transaction(e, out.sent.signature, window, std::move(wire));
    co_await apply_close(e, close_id, mint, out.sent.signature, settled);
  } catch (const TxNotLanded& ex) {
    record_after_the_fact(e.log, "the refused close of " + mint, [&] {
      e.journal.close_settled(close_id, TxFailure::Failed, ex.what(), e.clock.now());
    });
    e.log.warning("[CLOSE] The emptied token account of " + short_mint + " was not closed: " + ex.what());
  } catch (const std::exception& ex) {
    if (is_cancellation(ex)) throw;  // the row stays as it is, for the next start to settle
    if (close_id)
      record_after_the_fact(e.log, "the failed close of " + mint,
                            [&] { e.journal.close_settled(close_id, TxFailure::Failed, ex.what(), e.clock.now()); });
    e.log.warning("[CLOSE] The emptied token account of " + short_mint + " was not closed: " + ex.what());
  }
}

asio::awaitable<void> settle_pending_closes(Engine& e) {
  for (PendingClose& close : e.journal.pending_closes()) {
    if (!close.sent) {
      record_after_the_fact(e.log, "the unsent close of " + close.mint, [&] {
        e.journal.close_settled(close.id, TxFailure::Failed, "not sent: the engine stopped before sending it",
                                e.clock.now());
      });
      continue;
    }
    // Nothing waits on a close: it is followed while trading goes on.
    e.tasks.spawn(follow_close(e, std::move(close)));
  }
  co_return;
}

}  // namespace krv
