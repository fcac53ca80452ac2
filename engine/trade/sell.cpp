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
#include "engine/net/http_client.h"
#include "engine/services/jupiter.h"
#include "engine/services/notices.h"
#include "engine/services/service_error.h"
#include "engine/solana/keypair.h"
#include "engine/solana/programs.h"
#include "engine/solana/rpc_client.h"
#include "engine/solana/transaction.h"
#include "engine/text/format.h"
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

// Sends through the RPC client to the node that takes every signed transaction, and
// reads the reply the sale's way: the node's error is shown as it came. A reply
// without a signature is a failure, whatever the status.
asio::awaitable<void> send_signed(solana::RpcClient& rpc, const std::vector<std::uint8_t>& wire) {
  net::HttpResponse sent = co_await rpc.post("sendTransaction", solana::RpcClient::send_transaction_params(wire),
                                             kSendTimeout, /*follow_redirects=*/false);
  auto reply = nlohmann::json::parse(sent.body, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) throw ServiceError("RPC reply is not JSON");
  if (!reply.is_object()) throw ServiceError("RPC reply is not a JSON object");
  // A node may echo its address and the API key in its error.
  if (auto it = reply.find("error"); it != reply.end()) throw ServiceError(rpc.screened("RPC Error: " + it->dump()));
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_string() || result->get_ref<const std::string&>().empty())
    throw ServiceError("RPC reply has no signature (status " + std::to_string(sent.status) + ")");
}

// Signs, journals and sends one swap, then follows it: gives the signature once the
// chain confirms it; a failure throws (TxNotLanded when the chain settled it).
asio::awaitable<std::string> send_sale(SellContext& c, std::int64_t sale_id, std::uint64_t token_amount,
                                       std::int64_t slippage_bps) {
  Engine& e = c.e;
  solana::Keypair wallet = load_wallet_keypair(e.settings);
  const std::string owner = wallet.public_key_base58();
  nlohmann::json quote = co_await e.jupiter.quote(c.mint, std::string(solana::wrapped_sol_mint), token_amount, slippage_bps);
  const auto fee = static_cast<std::int64_t>(kBasePriorityFeeLamports * e.ENGINE->priority_fee_mult);
  Swap swap = co_await e.jupiter.swap(quote, owner, fee);
  // Sign only what was asked for: the wallet pays for it and no one else must sign it.
  if (!swap.transaction.wallet_is_sole_signer(wallet.public_key()))
    throw ServiceError("the swap transaction is not the wallet's alone (fee payer or signers); not signed");
  co_await check_sale_by_simulation(e, swap.transaction, owner, c.mint, quote_minimum_out(quote));
  swap.transaction.sign(wallet);
  const std::string txid = swap.transaction.id();
  std::optional<std::int64_t> last_valid;
  if (swap.last_valid_block_height) last_valid = static_cast<std::int64_t>(*swap.last_valid_block_height);
  if (sale_id)
    e.journal.sale_sent(sale_id, SentTx{txid, swap.transaction.recent_blockhash_base58(), last_valid}, e.clock.now());
  co_await send_signed(e.client, swap.transaction.serialize());
  e.log.info("[SELL] LIVE SELL SENT! Tx: " + txid);

  // Sent is not sold: a swap can still fail on chain or never land, and the ladder goes on.
  // Named, not a temporary in the co_await: GCC 12 destroys such a temporary twice.
  const LandingWindow window{swap.last_valid_block_height, swap.transaction.recent_blockhash_base58()};
  const auto waited = co_await require_confirmed(e, txid, window, "the sale");
  e.log.info("[SELL] Confirmed " + c.short_mint + " in " + std::to_string(waited.count()) + " ms");
  co_return txid;
}

// The attempt did not sell: its row says why, so that a restart does not follow it again.
void settle_failed_sale(SellContext& c, std::int64_t sale_id, TxFailure outcome, const std::string& cause) {
  if (!sale_id) return;
  record_after_the_fact(c.e.log, "the failed sale of " + c.mint,
                        [&] { c.e.journal.sale_settled(sale_id, outcome, cause, c.e.clock.now()); });
}

// The sale confirmed: the position closes in the journal with what it brought.
asio::awaitable<void> close_sold_position(SellContext& c, std::int64_t sale_id, std::string txid) {
  if (!sale_id) co_return;
  std::optional<std::int64_t> proceeds = co_await read_sale_proceeds(c.e, txid);
  record_after_the_fact(c.e.log, "the sale of " + c.mint,
                        [&] { c.e.journal.confirm_sale_and_close(sale_id, proceeds, c.e.clock.now()); });
}

// One attempt: false when the wallet holds none of the token; a failure throws.
asio::awaitable<bool> attempt_sell(SellContext& c, int attempt, std::int64_t slippage_bps) {
  Engine& e = c.e;
  const std::string owner = load_wallet_keypair(e.settings).public_key_base58();

  // The wallet's real holding, read afresh at every attempt: an earlier send that
  // the node reported as failed may still have landed.
  const std::uint64_t token_amount = co_await e.client.get_token_balance(owner, c.mint, solana::Commitment::confirmed);
  if (token_amount == 0) co_return false;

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
  try {
    txid = co_await send_sale(c, sale_id, token_amount, slippage_bps);
  } catch (const TxNotLanded& ex) {
    settle_failed_sale(c, sale_id, failure_of(ex.outcome()),
                       ex.what());
    throw;
  } catch (const std::exception& ex) {
    // Cancelled (Ctrl+C): the row stays as it is, for the next start to settle.
    if (!is_cancellation(ex)) settle_failed_sale(c, sale_id, TxFailure::Failed, ex.what());
    throw;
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
