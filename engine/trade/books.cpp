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
constexpr int kEmptyReads = 3;
constexpr auto kBetweenEmptyReads = std::chrono::seconds(1);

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
  for (int read = 1; read <= kEmptyReads; ++read) {
    if (read > 1) co_await pause_for(kBetweenEmptyReads);
    try {
      const std::optional<SourceAccount> source = co_await read_source_account(e, owner, mint);
      if (source && source->amount > 0) co_return Holding::Holds;
    } catch (const std::exception& ex) {
      if (is_cancellation(ex)) throw;
      co_return Holding::Unknown;
    }
  }
  co_return Holding::Empty;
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
  for (const auto& [mint, amount] : held) {
    if (e.trading.positions.find(mint) || e.journal.has_pending_buy(mint)) continue;
    e.trading.untracked[mint] = amount;
    e.log.warning("[POS] The wallet holds " + std::to_string(amount) + " raw units of " + mint +
                  ", which no position tracks – /sell " + mint + " sells them");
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
