#include "engine/trade/sell.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/base/tasks.h"
#include "engine/services/jupiter.h"
#include "engine/services/notices.h"
#include "engine/services/service_error.h"
#include "engine/solana/keypair.h"
#include "engine/solana/programs.h"
#include "engine/solana/rpc_client.h"
#include "engine/solana/transaction.h"
#include "engine/text/format.h"
#include "engine/trade/books.h"
#include "engine/trade/confirmation.h"
#include "engine/trade/engine.h"
#include "engine/trade/failures.h"
#include "engine/trade/fills.h"
#include "engine/trade/journal.h"
#include "engine/trade/signing_check.h"
#include "engine/trade/trading_state.h"
#include "engine/trade/wallet.h"

namespace krv {

namespace asio = boost::asio;

namespace {

constexpr int kMaxAttempts = 5;
constexpr std::int64_t kFirstSlippageBps = 200;
constexpr std::int64_t kSlippageStepBps = 100;
constexpr auto kRetryPause = std::chrono::milliseconds(1000);
constexpr double kBasePriorityFeeLamports = 100000;
constexpr auto kSendTimeout = std::chrono::seconds(5);

struct SellContext {
  Engine& e;
  const std::string& mint;
  std::string short_mint;
  double entry;
  double price;
  std::string reason;
  std::int64_t position_id;  // its journal row; 0 when it has none
};

// One swap of the source account's whole holding: the engine's own quote, held to a
// floor computed here, checked and simulated, signed, journaled and sent, then followed:
// gives the signature once the chain confirms it; a failure throws (TxNotLanded when the
// chain settled it). `signature` is set once it is signed.
asio::awaitable<void> send_sale(SellContext& c, std::int64_t sale_id, const SourceAccount& source,
                                std::int64_t slippage_bps, std::string& signature) {
  Engine& e = c.e;
  solana::Keypair wallet = load_wallet_keypair(e.settings);
  const std::string owner = wallet.public_key_base58();
  const std::string sol(solana::wrapped_sol_mint);
  nlohmann::json quote = co_await e.jupiter.quote(c.mint, sol, source.amount, slippage_bps);
  const std::uint64_t floor = sale_floor(read_quote_terms(quote), c.mint, sol, source.amount, slippage_bps);
  const auto fee = static_cast<std::int64_t>(kBasePriorityFeeLamports * e.ENGINE->priority_fee_mult);
  Swap swap = co_await e.jupiter.swap(quote, owner, fee);
  TradeCheck check;
  check.side = TradeSide::Sale;
  check.wallet = owner;
  check.mint = c.mint;
  check.fee_allowance = lamports_of(e.settings.FEE_ALLOWANCE);
  check.sold_account = source.address;
  check.min_out_lamports = floor;
  const CheckedTransaction checked = co_await check_before_signing(e, swap.transaction, check);
  swap.transaction.sign(wallet);
  Outgoing out = outgoing(swap.transaction, checked.block_height);
  signature = out.sent.signature;
  if (sale_id) e.journal.sale_sent(sale_id, out.sent, e.clock.now());
  const SendResult sent = co_await send_signed(e, out.wire, kSendTimeout);
  if (sent.unanswered.empty())
    e.log.info("[SELL] LIVE SELL SENT! Tx: " + signature);
  else
    e.log.warning("[SELL] No answer to the send of " + c.short_mint + " (" + sent.unanswered + ") – following tx " +
                  signature + " anyway");

  // Sent is not sold: a swap can still fail on chain or never land, and the ladder
  // goes on only once it has settled, so no other sale of the position is counted.
  // Named, not a temporary in the co_await: GCC 12 destroys such a temporary twice.
  const LandingWindow window = window_of(out.sent);
  const auto waited = co_await require_confirmed(e, signature, window, std::move(out.wire), "the sale");
  e.log.info("[SELL] Confirmed " + c.short_mint + " in " + std::to_string(waited.count()) + " ms");
}

// The attempt did not sell: its row says why, so that a restart does not follow it
// again; one the chain took and failed paid its fee, which is read and kept.
asio::awaitable<void> settle_failed_sale(SellContext& c, std::int64_t sale_id, TxFailure outcome, std::string cause,
                                         std::optional<std::string> landed_signature) {
  if (!sale_id) co_return;
  std::optional<std::int64_t> fee;
  if (landed_signature) fee = co_await read_fee(c.e, *landed_signature);
  record_after_the_fact(c.e.log, "the failed sale of " + c.mint,
                        [&] { c.e.journal.sale_settled(sale_id, outcome, cause, c.e.clock.now(), fee); });
}

// The sale confirmed: the position closes in the journal with what it brought.
asio::awaitable<void> close_sold_position(SellContext& c, std::int64_t sale_id, std::string txid) {
  if (!sale_id) co_return;
  std::optional<SaleFill> fill = co_await read_sale_fill(c.e, txid);
  record_after_the_fact(c.e.log, "the sale of " + c.mint, [&] {
    c.e.journal.confirm_sale_and_close(sale_id, fill ? std::optional(fill->sol_received) : std::nullopt, c.e.clock.now(),
                                       fill ? fill->fee : std::nullopt);
  });
}

// What the attempt found to sell: the source account, or Empty when the chain said
// three times that it holds nothing. A single empty read is no answer.
asio::awaitable<std::optional<SourceAccount>> account_to_sell(SellContext& c, const std::string& owner) {
  std::optional<SourceAccount> source = co_await read_source_account(c.e, owner, c.mint);
  if (source && source->amount > 0) co_return source;
  switch (co_await confirm_empty(c.e, owner, c.mint)) {
    case Holding::Empty: co_return std::nullopt;
    case Holding::Holds: break;
    case Holding::Unknown: break;
  }
  throw std::runtime_error("the wallet's token account of " + c.short_mint +
                           " read empty, then not (or could not be read again)");
}

// One attempt: false when the wallet holds none of the token; a failure throws.
asio::awaitable<bool> attempt_sell(SellContext& c, int attempt, std::int64_t slippage_bps) {
  Engine& e = c.e;
  const std::string owner = load_wallet_keypair(e.settings).public_key_base58();

  // The source account's real holding, read afresh at every attempt: an earlier send
  // may still have landed. Only that account is sold from: a swap cannot spend tokens
  // that others (a planted dust account) hold in the wallet's name.
  const std::optional<SourceAccount> source = co_await account_to_sell(c, owner);
  if (!source) co_return false;

  e.log.info("[SELL] Attempt " + std::to_string(attempt) + "/" + std::to_string(kMaxAttempts) + " | Slippage " +
             text::repr_double(static_cast<double>(slippage_bps) / 100) + "%");

  // Journaled before anything is asked for: a stop at any later instant finds it.
  std::int64_t sale_id = 0;
  if (c.position_id) {
    // Numbered over the position's life: an earlier ladder (or run) may have tried already.
    const int number = e.journal.sale_attempts_made(c.position_id) + 1;
    sale_id = e.journal.record_sale_intent(c.position_id, number, c.reason, c.price, slippage_bps, e.clock.now());
  }
  std::string txid;
  std::optional<std::string> failure;
  TxFailure outcome = TxFailure::Failed;
  bool landed = false;
  try {
    co_await send_sale(c, sale_id, *source, slippage_bps, txid);
  } catch (const TxNotLanded& ex) {
    failure = ex.what();
    outcome = failure_of(ex.outcome());
    landed = ex.landed();
  } catch (const std::exception& ex) {
    // Cancelled (Ctrl+C): the row stays as it is, for the next start to settle.
    if (is_cancellation(ex)) throw;
    failure = ex.what();
  }
  if (failure) {
    std::optional<std::string> landed_signature;
    if (landed) landed_signature = txid;
    co_await settle_failed_sale(c, sale_id, outcome, *failure, std::move(landed_signature));
    throw std::runtime_error(*failure);
  }
  // The notice follows the confirmation at once; the journal's close waits for the balances.
  e.notices.tg("🟠 LIVE SELL " + c.short_mint + "\nEntry: " + text::fixed(c.entry, 8) +
               "\nNow: " + text::fixed(c.price, 8) + "\nTx: " + txid);
  co_await close_sold_position(c, sale_id, txid);
  co_return true;
}

// A dry-run sale closes its journal row at once, with the value the price gives it.
void journal_dry_run_sale(const SellContext& c, double multiple) {
  if (!c.position_id) return;
  Engine& e = c.e;
  record_after_the_fact(e.log, "the dry-run sale of " + c.mint, [&] {
    const double now = e.clock.now();
    const int number = e.journal.sale_attempts_made(c.position_id) + 1;
    const std::int64_t sale = e.journal.record_sale_intent(c.position_id, number, c.reason, c.price, 0, now);
    e.journal.confirm_sale_and_close(sale, to_lamports(e.settings.BUY_AMOUNT * multiple), now);
  });
}

void report_dry_run_sale(const SellContext& c, const std::string& reason) {
  const double multiple = c.entry > 0 ? c.price / c.entry : 1.0;
  journal_dry_run_sale(c, multiple);
  c.e.log.info("[DRY-RUN SELL] " + c.short_mint + " | reason=" + reason + " | entry=" + text::fixed(c.entry, 8) +
               " | price=" + text::fixed(c.price, 8) + " | x" + text::fixed(multiple, 2));
  c.e.notices.tg("🟡 DRY-RUN SELL " + c.short_mint + " (" + reason + ")\nEntry: " + text::fixed(c.entry, 8) +
                 "\nNow: " + text::fixed(c.price, 8) + " (x" + text::fixed(multiple, 2) + ")");
}

// The key is checked before any quote is asked for. The signed transaction goes
// where a buy's goes: `rpc` when set, else the default node (the runtime's one client).
bool ready_to_sell_live(const SellContext& c) {
  Engine& e = c.e;
  if (e.settings.PRIVATE_KEY_STR.empty()) {
    e.log.error("[SELL] No private key configured! Cannot sell.");
    e.notices.tg("🔴 SELL FAILED " + c.short_mint + ": No Private Key");
    return false;
  }
  return true;
}

bool asked_for(const std::string& reason) { return reason == "MANUAL"; }

// The wallet had none of the token left: the position closes without a sale.
void close_empty_position(SellContext& c) {
  Engine& e = c.e;
  e.log.warning("[SELL] No " + c.short_mint + " tokens in wallet – closing position.");
  // The operator who asked for the sale hears how it ended.
  if (asked_for(c.reason)) e.notices.tg("⚪ SELL " + c.short_mint + ": no tokens in the wallet – position closed");
  if (c.position_id)
    record_after_the_fact(e.log, "the close of " + c.mint,
                          [&] { e.journal.close_position(c.position_id, "EMPTY", e.clock.now()); });
}

// Every attempt failed: the position is open again and watched at the next pass.
void reopen_after_failed_sale(SellContext& c) {
  if (!c.position_id) return;
  record_after_the_fact(c.e.log, "the reopening of " + c.mint,
                        [&] { c.e.journal.reopen_position(c.position_id, c.e.clock.now()); });
}

asio::awaitable<void> sell_task(Engine& e, std::string mint, std::string reason, double price) {
  struct Done {
    Engine& e;
    std::string mint;
    ~Done() { e.trading.selling.erase(mint); }
  } done{e, mint};
  try {
    // A spawned task runs at once until it first waits, and a dry-run sale never
    // waits: the operator's answer ("Selling …") is queued first, its outcome after.
    if (asked_for(reason)) {
      const auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    }
    co_await execute_sell(e, mint, reason, price);
  } catch (const std::exception& ex) {
    if (is_cancellation(ex)) throw;  // the journal keeps the attempt for the next start
    e.log.error("[SELL] Sale of " + text::first6(mint) + " failed: " + ex.what());
    if (asked_for(reason)) e.notices.tg("🔴 SELL ERROR " + text::first6(mint) + ": " + ex.what());
  }
}

}  // namespace

SaleStart start_sale_task(Engine& e, const std::string& mint, const std::string& reason, double price) {
  if (e.trading.selling.contains(mint)) return SaleStart::UnderWay;
  if (!e.trading.positions.find(mint)) return SaleStart::NotHeld;
  e.trading.selling.insert(mint);
  e.tasks.spawn(sell_task(e, mint, reason, price));
  return SaleStart::Started;
}

asio::awaitable<void> execute_sell(Engine& e, const std::string& mint, const std::string& reason, double price) {
  PositionBook& book = e.trading.positions;
  std::optional<Position> record = book.find(mint);
  if (!record) co_return;
  SellContext c{e, mint, text::first6(mint), record->entry_price.value_or(0), price, reason, record->journal_id};

  if (e.settings.DRY_RUN) {
    report_dry_run_sale(c, reason);
    book.erase(mint);
    co_return;
  }

  e.log.info("[SELL] Attempting LIVE SELL for " + c.short_mint + " via Jupiter...");
  if (!ready_to_sell_live(c)) co_return;

  std::int64_t slippage_bps = kFirstSlippageBps;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    std::optional<std::string> failure;
    bool sold = false;
    try {
      sold = co_await attempt_sell(c, attempt, slippage_bps);
    } catch (const std::exception& ex) {
      if (is_cancellation(ex)) throw;
      failure = ex.what();
    }
    if (!failure) {
      if (!sold) close_empty_position(c);
      book.erase(mint);  // by mint: a record filed meanwhile goes too
      // Its rent comes back once the emptied account is closed.
      if (sold && c.position_id) co_await close_emptied_account(e, c.position_id, mint);
      co_return;
    }
    e.log.error("[SELL] Attempt " + std::to_string(attempt) + " failed: " + *failure);
    if (attempt == kMaxAttempts) {
      reopen_after_failed_sale(c);
      e.notices.tg("🔴 SELL ERROR " + c.short_mint + " (Final): " + *failure);
      co_return;
    }
    slippage_bps += kSlippageStepBps;
    asio::steady_timer pause(co_await asio::this_coro::executor, kRetryPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace krv
