#include "engine/trade/restore.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/base/tasks.h"
#include "engine/solana/base58.h"
#include "engine/solana/bonding_curve.h"
#include "engine/solana/keypair.h"
#include "engine/solana/rpc_client.h"
#include "engine/text/format.h"
#include "engine/trade/books.h"
#include "engine/trade/confirmation.h"
#include "engine/trade/engine.h"
#include "engine/trade/failures.h"
#include "engine/trade/fills.h"
#include "engine/trade/journal.h"
#include "engine/trade/market.h"
#include "engine/trade/positions.h"
#include "engine/trade/trading_state.h"
#include "engine/trade/wallet.h"

namespace krv {

namespace asio = boost::asio;

namespace {

constexpr const char* kNeverSent = "not sent: the engine stopped before sending it";

// One look at a signature the engine sent before it stopped, history searched (it
// may be minutes old); nothing when the node has no final word on it yet.
asio::awaitable<std::optional<TxSettlement>> look_back(Engine& e, const std::string& signature) {
  std::vector<std::string> asked{signature};
  std::vector<std::optional<solana::SignatureStatus>> statuses;
  try {
    statuses = co_await e.client.get_signature_statuses(asked, /*search_transaction_history=*/true);
  } catch (const std::exception& ex) {
    if (is_cancellation(ex)) throw;
    co_return std::nullopt;  // followed below, where node errors are retried
  }
  if (statuses.empty() || !statuses.front()) co_return std::nullopt;
  const solana::SignatureStatus& status = *statuses.front();
  if (!status.err.is_null()) co_return TxSettlement{TxOutcome::Failed, status.err.dump(), {}};
  if (status.confirmation_status == "confirmed" || status.confirmation_status == "finalized")
    co_return TxSettlement{TxOutcome::Confirmed, std::string(), {}};
  co_return std::nullopt;
}

// A buy the chain has settled: its position opened, or its row closed with the cause.
asio::awaitable<void> apply_buy(Engine& e, PendingBuy buy, TxSettlement settled) {
  const std::string short_mint = text::first6(buy.mint);
  if (settled.outcome != TxOutcome::Confirmed) {
    // One that failed on chain paid its fee.
    std::optional<std::int64_t> fee;
    if (settled.outcome == TxOutcome::Failed) fee = co_await read_fee(e, buy.sent->signature);
    record_after_the_fact(e.log, "the failed buy of " + buy.mint, [&] {
      e.journal.buy_settled(buy.id, failure_of(settled.outcome), settled.cause, e.clock.now(), fee);
    });
    e.log.info("[RESTORE] Buy of " + short_mint + " did not land: " + settled.cause);
    co_return;
  }
  e.log.info("[RESTORE] Buy of " + short_mint + " confirmed | tx " + buy.sent->signature);
  co_await open_live_position(e, buy.mint, buy.id, buy.sent->signature);
}

// The book's record of a journaled position, with what its exits had seen. Its entry is
// kept in SOL a token; a journal from before that kept it only as records show it (USD),
// which the SOL price converts once it is known (`in_sol`).
Position position_of(const HeldPosition& held) {
  Position p;
  p.entry_price = held.entry_sol;
  p.amount = to_sol(held.sol_spent);
  p.created_at = held.opened_at;
  p.journal_id = held.id;
  if (held.tokens_received) {
    const std::uint64_t received = std::stoull(*held.tokens_received);
    p.tokens = received > held.tokens_sold ? received - held.tokens_sold : 0;
    // What is held cost its share of what was spent.
    if (received > 0) p.amount *= static_cast<double>(*p.tokens) / static_cast<double>(received);
  }
  p.partial_taken = held.partial_taken;
  if (held.peak_value) p.peak_value = to_sol(*held.peak_value);
  p.creator_sold = held.creator_sold;
  p.off_curve = held.off_curve;
  p.journaled_peak = p.peak_value;
  p.journaled_creator_sold = p.creator_sold;
  p.journaled_off_curve = p.off_curve;
  p.buy_signature = held.buy_signature.value_or("");
  return p;
}

// An entry an older journal kept only in USD, in SOL at the price SOL has now.
void convert_shown_entry(Engine& e, const HeldPosition& held) {
  Position* p = e.trading.positions.get(held.mint);
  if (!p || p->journal_id != held.id || p->entry_price || !held.entry_price || !(e.trading.sol_usd > 0)) return;
  p->entry_price = *held.entry_price / e.trading.sol_usd;
}

// The held record of a position after a part of it sold: it keeps the tokens the journal
// now counts for it.
void keep_the_unsold_part(Engine& e, const std::string& mint, std::int64_t position_id) {
  Position* p = e.trading.positions.get(mint);
  if (!p || p->journal_id != position_id) return;
  if (!p->tokens) {  // its fill was never read: what it holds is read at its next sale
    p->partial_taken = true;
    return;
  }
  const std::uint64_t held = *p->tokens;
  std::uint64_t left = held;
  for (const HeldPosition& journaled : e.journal.open_positions())
    if (journaled.id == position_id) left = position_of(journaled).tokens.value_or(held);
  keep_the_rest(e, mint, held, held - std::min(held, left));
}

// A sale the chain has settled: the position closed with what it brought, or open again.
asio::awaitable<void> apply_sale(Engine& e, PendingSale sale, TxSettlement settled) {
  const std::string short_mint = text::first6(sale.mint);
  if (settled.outcome != TxOutcome::Confirmed) {
    std::optional<std::int64_t> fee;
    if (settled.outcome == TxOutcome::Failed) fee = co_await read_fee(e, sale.sent->signature);
    record_after_the_fact(e.log, "the failed sale of " + sale.mint, [&] {
      e.journal.sale_settled(sale.id, failure_of(settled.outcome), settled.cause, e.clock.now(), fee);
      e.journal.reopen_position(sale.position_id, e.clock.now());
    });
    e.log.info("[RESTORE] Sale of " + short_mint + " did not land: " + settled.cause + " – still held.");
    co_return;
  }
  std::optional<SaleFill> fill = co_await read_sale_fill(e, sale.sent->signature);
  const std::optional<Lamports> received = fill ? std::optional(fill->sol_received) : std::nullopt;
  const std::optional<Lamports> fee = fill ? fill->fee : std::nullopt;
  record_after_the_fact(e.log, "the sale of " + sale.mint, [&] {
    if (sale.partial)
      e.journal.confirm_partial_sale(sale.id, received, e.clock.now(), fee);
    else
      e.journal.confirm_sale_and_close(sale.id, received, e.clock.now(), fee);
  });
  e.log.info("[RESTORE] Sale of " + short_mint + " (" + sale.reason + ") confirmed | tx " + sale.sent->signature);
  if (sale.partial) {
    keep_the_unsold_part(e, sale.mint, sale.position_id);  // the rest stays held
    co_return;
  }
  release_position(e, sale.mint);
  co_await close_emptied_account(e, sale.position_id, sale.mint);
}

// Followed while trading goes on: a blockhash can stay valid for a minute or more.
// The mint stays blocked meanwhile (a pending buy is never bought again; a position
// with a sale in flight is watched but not sold again).
asio::awaitable<void> follow_buy(Engine& e, PendingBuy buy) {
  // Followed, never sent again: the decision behind it is long past.
  const TxSettlement settled = co_await follow_sent(e, *buy.sent, Resend::No);
  co_await apply_buy(e, std::move(buy), settled);
}

asio::awaitable<void> follow_sale(Engine& e, PendingSale sale) {
  struct Done {
    Engine& e;
    std::string mint;
    ~Done() { e.trading.selling.erase(mint); }
  } done{e, sale.mint};
  const TxSettlement settled = co_await follow_sent(e, *sale.sent);
  co_await apply_sale(e, std::move(sale), settled);
}

asio::awaitable<void> settle_buy(Engine& e, PendingBuy buy) {
  const std::string short_mint = text::first6(buy.mint);
  if (!buy.sent) {
    record_after_the_fact(e.log, "the unsent buy of " + buy.mint,
                          [&] { e.journal.buy_settled(buy.id, TxFailure::Failed, kNeverSent, e.clock.now()); });
    e.log.info("[RESTORE] Buy of " + short_mint + " was not sent before the stop – nothing bought.");
    co_return;
  }
  if (std::optional<TxSettlement> known = co_await look_back(e, buy.sent->signature)) {
    co_await apply_buy(e, std::move(buy), *known);
    co_return;
  }
  e.log.info("[RESTORE] Buy of " + short_mint + " still in flight | tx " + buy.sent->signature +
             " – followed while trading goes on");
  e.tasks.spawn(follow_buy(e, std::move(buy)));
}

// True when the sale is still in flight (followed by a task of its own).
asio::awaitable<bool> settle_sale(Engine& e, PendingSale sale) {
  const std::string short_mint = text::first6(sale.mint);
  if (!sale.sent) {
    record_after_the_fact(e.log, "the unsent sale of " + sale.mint,
                          [&] { e.journal.sale_settled(sale.id, TxFailure::Failed, kNeverSent, e.clock.now()); });
    e.log.info("[RESTORE] Sale of " + short_mint + " was not sent before the stop – still held.");
    co_return false;
  }
  if (std::optional<TxSettlement> known = co_await look_back(e, sale.sent->signature)) {
    co_await apply_sale(e, std::move(sale), *known);
    co_return false;
  }
  e.log.info("[RESTORE] Sale of " + short_mint + " still in flight | tx " + sale.sent->signature +
             " – watched, not sold again until it settles");
  e.trading.selling.insert(sale.mint);
  e.tasks.spawn(follow_sale(e, std::move(sale)));
  co_return true;
}

// Live: does the wallet still hold the token? Only its account read empty by a node that
// has seen the position's last trade says no (confirm_empty); unknown (no key, no
// answer, a lagging node) counts as yes.
asio::awaitable<bool> wallet_holds(Engine& e, std::string mint) {
  if (e.settings.DRY_RUN || e.settings.PRIVATE_KEY_STR.empty()) co_return true;
  const std::string owner = load_wallet_keypair(e.settings).public_key_base58();
  co_return co_await confirm_empty(e, owner, mint) != Holding::Empty;
}

// `sale_in_flight`: its sale is still followed; the position is watched as it is, and
// that sale's end decides whether it stays. Held (and its feed subscribed) already.
asio::awaitable<void> check_restored(Engine& e, HeldPosition held, bool sale_in_flight) {
  // A buy whose fill was not read before the stop: what it cost is read now, whatever follows.
  if (!e.settings.DRY_RUN && held.buy_signature && !held.tokens_received)
    e.tasks.spawn(record_fill(e, held.id, held.mint, *held.buy_signature));
  if (!sale_in_flight) {
    // A position left closing has no sale in flight any more: it is open again.
    if (held.state == PositionState::Closing)
      record_after_the_fact(e.log, "the reopening of " + held.mint,
                            [&] { e.journal.reopen_position(held.id, e.clock.now()); });
    if (!co_await wallet_holds(e, held.mint)) {
      release_position(e, held.mint);
      co_await settle_emptied_position(e, held.id, held.mint);
      co_return;
    }
  }
  const std::string entry = held.entry_price ? text::fixed(*held.entry_price, 8) : "none yet";
  e.log.info("[POS] Position " + held.mint + " restored | entry " + entry + " | opened at " +
             utc_time_text(held.opened_at));
}

// The creators of held tokens, which only the stream's new-token messages name, read
// from their curves (one request a hundred) after a restart; a read that fails leaves
// them to the next curve update.
asio::awaitable<void> note_creators_of_held(Engine& e) {
  std::vector<std::string> mints;
  for (const auto& [mint, position] : e.trading.positions.snapshot())
    if (position.creator.empty()) mints.push_back(mint);
  for (const std::vector<std::string>& some : in_read_batches(mints)) {
    try {
      const std::map<std::string, solana::BondingCurve> curves = co_await read_curves(e, some);
      for (const auto& [mint, curve] : curves)
        if (Position* p = e.trading.positions.get(mint); p && p->creator.empty() && curve.creator)
          p->creator = solana::base58_encode(*curve.creator);
    } catch (const std::exception& ex) {
      if (is_cancellation(ex)) throw;
      e.log.warning(std::string("[RESTORE] The creators of held tokens could not be read: ") + text::excerpt(ex.what()));
    }
  }
}

}  // namespace

std::string utc_time_text(double seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return out;
}

asio::awaitable<void> restore_from_journal(Engine& e) {
  // These books are one wallet's on one cluster: another's are never settled here.
  co_await check_journal_owner(e);
  // The hourly limit counts the buys of the last hour, this run's or not.
  for (double at : e.journal.buy_times_since(e.clock.now() - TradingState::kLimitWindowSeconds))
    e.trading.register_trade(at);
  // Pending transactions first: what they did decides which positions are open. One
  // the chain has no final word on yet is followed by a task, its mint kept apart.
  for (PendingBuy& buy : e.journal.pending_buys()) co_await settle_buy(e, std::move(buy));
  std::set<std::int64_t> sales_in_flight;
  for (PendingSale& sale : e.journal.pending_sales()) {
    const std::int64_t position = sale.position_id;
    if (co_await settle_sale(e, std::move(sale))) sales_in_flight.insert(position);
  }
  std::vector<HeldPosition> held_positions = e.journal.open_positions();
  // Watched first: each position is held, its feed subscribed, before anything is read
  // or priced. One a buy that landed while stopped opened just now is held already.
  std::erase_if(held_positions, [&](const HeldPosition& held) { return e.trading.positions.find(held.mint).has_value(); });
  for (const HeldPosition& held : held_positions) hold_position(e, held.mint, position_of(held));
  // Records show prices in USD, and entries journaled before they were kept in SOL are
  // converted at the SOL price.
  if (!held_positions.empty()) co_await refresh_sol_price(e);
  for (HeldPosition& held : held_positions) {
    convert_shown_entry(e, held);
    const bool in_flight = sales_in_flight.contains(held.id);
    co_await check_restored(e, std::move(held), in_flight);
  }
  if (e.settings.EXIT_ON_CREATOR_SELL) co_await note_creators_of_held(e);
  co_await settle_pending_closes(e);
  // Every token in the wallet is watched, or named.
  co_await report_untracked_holdings(e);
}

}  // namespace krv
