#include "engine/trade/buy.h"

#include <optional>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/base/tasks.h"
#include "engine/services/notices.h"
#include "engine/services/trade_service.h"
#include "engine/solana/keypair.h"
#include "engine/solana/rpc_client.h"
#include "engine/solana/transaction.h"
#include "engine/text/format.h"
#include "engine/trade/confirmation.h"
#include "engine/trade/engine.h"
#include "engine/trade/failures.h"
#include "engine/trade/fills.h"
#include "engine/trade/journal.h"
#include "engine/trade/positions.h"
#include "engine/trade/risk_model.h"
#include "engine/trade/signing_check.h"
#include "engine/trade/trade_gate.h"
#include "engine/trade/trading_state.h"
#include "engine/trade/wallet.h"

namespace krv {

namespace asio = boost::asio;

namespace {

// The trade service builds the unsigned transaction for the wallet's own address;
// the key signs it here and the transaction goes out through our own RPC node, so
// the secret never leaves the machine. Its signature is journaled before it leaves,
// and it counts only when the chain confirms it: a send that got no answer may
// still land, so it is followed either way. Gives the signature; a failure throws
// (TxNotLanded when the chain settled it without landing).
asio::awaitable<std::string> place_live_buy(Engine& e, const std::string& mint, std::int64_t buy_id) {
  solana::Keypair wallet = load_wallet_keypair(e.settings);
  const std::string owner = wallet.public_key_base58();
  solana::Transaction tx = co_await e.trade_service.build_buy(owner, mint, e.settings.BUY_AMOUNT);
  // Sign only what was asked for: the wallet pays for it and no one else must sign it.
  if (!tx.wallet_is_sole_signer(wallet.public_key()))
    throw std::runtime_error(
        "the trade service's transaction is not the wallet's alone (fee payer or signers); not signed");
  co_await check_buy_by_simulation(e, tx, owner, mint);
  tx.sign(wallet);
  const std::string signature = tx.id();
  const std::string short_mint = text::first6(mint);
  e.journal.buy_sent(buy_id, SentTx{signature, tx.recent_blockhash_base58(), std::nullopt}, e.clock.now());
  std::string unanswered;
  try {
    co_await e.client.send_transaction(tx.serialize());
  } catch (const solana::RpcRefusal&) {
    throw;  // the node did not take it: nothing can land
  } catch (const solana::RpcError& ex) {
    unanswered = ex.what();
  }
  if (unanswered.empty())
    e.log.info("[BUY] Sent " + short_mint + " | tx " + signature + " – waiting for confirmation");
  else
    e.log.warning("[BUY] No answer to the send of " + short_mint + " (" + unanswered + ") – following tx " + signature +
                  " anyway");
  // Named, not a temporary in the co_await: GCC 12 destroys such a temporary twice.
  const LandingWindow window{std::nullopt, tx.recent_blockhash_base58()};
  const auto waited = co_await require_confirmed(e, signature, window, "the transaction");
  e.log.info("[BUY] Confirmed " + short_mint + " in " + std::to_string(waited.count()) + " ms");
  co_return signature;
}

// A buy that did not happen: its row says why (expired when its blockhash ran out,
// failed otherwise), so that a restart does not follow it again.
void settle_failed_buy(Engine& e, const std::string& mint, std::int64_t buy_id, TxFailure outcome,
                       const std::string& cause) {
  record_after_the_fact(e.log, "the failed buy of " + mint,
                        [&] { e.journal.buy_settled(buy_id, outcome, cause, e.clock.now()); });
}

// Held already, or a buy of it still in flight (from before a restart): never bought twice.
bool already_bought(Engine& e, const std::string& mint) {
  return e.trading.positions.find(mint).has_value() || e.journal.has_open_position(mint) ||
         e.journal.has_pending_buy(mint);
}

}  // namespace

asio::awaitable<void> execute_buy(Engine& e, const std::string& mint, const TokenRisk& risk) {
  // Tokens are assessed side by side; from the gates to the registration one buy
  // runs alone, so no other buy can slip between a limit check and its record.
  AsyncMutex::Guard one_at_a_time = co_await e.trading.buy_lock.lock();

  const Settings& s = e.settings;
  const std::string short_mint = text::first6(mint);
  if (e.trading.paused) {
    e.log.info("[PAUSE] Buying is paused – not buying " + short_mint);
    co_return;
  }
  if (!in_trading_session(e)) {
    e.log.info(text::printf("[SESSION] Outside trading window (%02lld–%02lld UTC) – not buying %s",
                            static_cast<long long>(s.SESSION_START_HOUR_UTC),
                            static_cast<long long>(s.SESSION_END_HOUR_UTC), short_mint.c_str()));
    co_return;
  }
  if (!can_trade_now(e)) {
    e.log.info("[LIMIT] Max trades/hour reached – not buying " + short_mint);
    co_return;
  }
  // Live, a full book is a gate before any money moves: a token bought must be watched.
  if (!s.DRY_RUN && static_cast<std::int64_t>(e.trading.positions.size()) >= s.MAX_OPEN_POSITIONS) {
    e.log.info("[LIMIT] Max open positions reached (" + std::to_string(s.MAX_OPEN_POSITIONS) + ") – not buying " +
               short_mint);
    co_return;
  }

  const std::string amount = text::repr_double(s.BUY_AMOUNT);
  const std::string confidence = text::fixed(risk.confidence, 1);
  if (s.DRY_RUN) {
    e.log.info("[DRY-RUN BUY] " + short_mint + " | Amount: " + amount + " SOL | Conf " + confidence + " | " +
               risk.reason);
    e.notices.tg("🟡 DRY RUN BUY " + short_mint + " | " + amount + " SOL\nConf " + confidence + "\n" + risk.reason);
    e.trading.stats.dry_run_buys++;
    register_trade(e);
    co_await register_position(e, mint);
    co_return;
  }

  if (already_bought(e, mint)) {
    e.log.info("[BUY] " + short_mint + " is already held or being bought – not buying again");
    co_return;
  }

  std::string txid;
  std::optional<std::string> failure;
  std::int64_t buy_id = 0;
  try {
    // Journaled before anything is built: a stop at any later instant finds it.
    buy_id = e.journal.record_buy_intent(mint, to_lamports(s.BUY_AMOUNT), e.clock.now());
    txid = co_await place_live_buy(e, mint, buy_id);
  } catch (const TxNotLanded& ex) {
    failure = ex.what();
    settle_failed_buy(e, mint, buy_id, failure_of(ex.outcome()),
                      *failure);
  } catch (const std::exception& ex) {
    // Cancelled (Ctrl+C): the row stays as it is, for the next start to settle.
    if (is_cancellation(ex)) throw;
    failure = ex.what();
    if (buy_id) settle_failed_buy(e, mint, buy_id, TxFailure::Failed, *failure);
  }
  if (failure) {
    e.log.error("[BUY] Error executing LIVE buy for " + mint + ": " + *failure);
    e.notices.tg("❌ BUY ERROR " + short_mint + ": " + *failure);
    co_return;
  }
  e.log.info("[BUY] LIVE BUY " + short_mint + " @ " + amount + " SOL | txid=" + txid);
  e.notices.tg("🟢 LIVE BUY " + short_mint + " | " + amount + " SOL\nConf " + confidence + "\n" + risk.reason +
               "\nTx: " + txid);
  e.trading.stats.live_buys++;
  register_trade(e);
  co_await open_live_position(e, mint, buy_id, txid);
}

}  // namespace krv
