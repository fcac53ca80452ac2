#include "engine/trade/buy.h"

#include <optional>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/base/together.h"
#include "engine/base/tasks.h"
#include "engine/services/notices.h"
#include "engine/services/trade_service.h"
#include "engine/solana/bonding_curve.h"
#include "engine/solana/keypair.h"
#include "engine/solana/rpc_client.h"
#include "engine/solana/transaction.h"
#include "engine/text/format.h"
#include "engine/trade/confirmation.h"
#include "engine/trade/engine.h"
#include "engine/trade/failures.h"
#include "engine/trade/fills.h"
#include "engine/trade/journal.h"
#include "engine/trade/landing.h"
#include "engine/trade/market.h"
#include "engine/trade/positions.h"
#include "engine/trade/recording.h"
#include "engine/trade/risk_model.h"
#include "engine/trade/signing_check.h"
#include "engine/trade/trade_bounds.h"
#include "engine/trade/trade_gate.h"
#include "engine/trade/trading_state.h"
#include "engine/trade/wallet.h"

namespace krv {

namespace asio = boost::asio;

namespace {

// A token that waited longer than this behind other buys is not bought on what its
// assessment saw: new tokens move too fast.
constexpr double kFreshAssessmentSeconds = 5.0;
constexpr auto kSendTimeout = std::chrono::seconds(10);

// The least a buy must bring, in raw tokens, less the slippage: on its curve, what its
// amount buys there as the chain holds it now, the curve's fees out; a token off any
// curve at the SOL price of the pair its assessment read. Throws when neither is known:
// nothing is bought that the engine's own reads cannot hold to a least.
std::uint64_t least_tokens_on(const Engine& e, const std::optional<solana::BondingCurve>& curve, const TokenRisk& risk) {
  const std::uint64_t lamports = lamports_of(e.settings.BUY_AMOUNT);
  const std::uint64_t slippage = bps_of_percent(e.settings.BUY_SLIPPAGE);
  if (curve && !curve->complete && curve->sol_paired)
    return less_bps(solana::curve_buy_tokens(*curve, lamports, e.trading.fee_rates(*curve)), slippage);
  if (curve && !curve->sol_paired) throw std::runtime_error("the token's curve does not trade in SOL: not bought");
  if (!risk.price_native)
    throw std::runtime_error("the token is off its curve and its pair gave no price in SOL to hold the buy to");
  const double tokens = e.settings.BUY_AMOUNT / *risk.price_native * solana::raw_units_per_token;
  if (!(tokens >= 1) || tokens >= 1.8e19) throw std::runtime_error("the pair's price gives no amount of tokens to hold the buy to");
  return less_bps(static_cast<std::uint64_t>(tokens), slippage);
}

// A live buy past its gates: its journal row, its place in the hourly count and the
// least it must bring.
struct ReservedBuy {
  std::int64_t buy_id = 0;
  double reserved_at = 0;
};

// What the buy may do: its amount, the most its transaction may let it cost, the least it
// must bring, and the service's fee on it.
TradeCheck buy_check_of(const Engine& e, const std::string& wallet, const std::string& mint,
                        std::uint64_t least_tokens) {
  TradeCheck check;
  check.side = TradeSide::Buy;
  check.wallet = wallet;
  check.mint = mint;
  check.fee_allowance = lamports_of(e.settings.FEE_ALLOWANCE);
  check.buy_lamports = lamports_of(e.settings.BUY_AMOUNT);
  check.most_buy_cost = most_buy_cost(check.buy_lamports, e.settings.BUY_SLIPPAGE);
  check.most_service_fee = service_fee_on(check.most_buy_cost);
  check.least_tokens = least_tokens;
  return check;
}

// The buy the trade service builds, at the user's slippage (held, as a value the
// together() of the reads can carry).
asio::awaitable<std::optional<solana::Transaction>> built_buy(Engine& e, std::string owner, std::string mint) {
  co_return co_await e.trade_service.build_buy(owner, mint, e.settings.BUY_AMOUNT, e.settings.BUY_SLIPPAGE);
}

// The trade service builds the unsigned transaction for the wallet's own address;
// the key signs it here, after the check, and the transaction goes out through our
// own RPC node, so the secret never leaves the machine. Its signature and bytes are
// journaled before it leaves, and it counts only when the chain confirms it: a send
// that got no answer may still land, so it is followed either way. Gives the
// `signature` once signed; a failure throws (TxNotLanded when the chain settled it
// without landing).
asio::awaitable<void> place_live_buy(Engine& e, const std::string& mint, const TokenRisk& risk,
                                     const ReservedBuy& reserved, std::string& signature) {
  solana::Keypair wallet = load_wallet_keypair(e.settings);
  const std::string owner = wallet.public_key_base58();
  // The curve is read as the service builds: the least the buy must bring comes from
  // the chain, never from the service.
  auto read = read_curve(e, mint);
  auto build = built_buy(e, owner, mint);
  auto [curve, built] = co_await together(std::move(read), std::move(build));
  TradeCheck check = buy_check_of(e, owner, mint, least_tokens_on(e, curve, risk));
  // With the block engine on, the tip goes in before the check, which then reads it.
  const std::optional<Tip> tip = trade_tip(e);
  check.tip_lamports = tip_lamports_of(tip);
  solana::Transaction tx = tip ? with_tip(*built, wallet.public_key(), *tip) : std::move(*built);
  const CheckedTransaction checked = co_await check_before_signing(e, tx, check);
  // The decision is fresh for so long: past it the buy never goes out, and what went out is not sent again.
  const double fresh_until = (risk.assessed_at > 0 ? risk.assessed_at : reserved.reserved_at) + kFreshAssessmentSeconds;
  if (e.clock.now() > fresh_until) throw std::runtime_error("its decision is more than 5 s old: not sent");
  tx.sign(wallet);
  Outgoing out = outgoing(tx, checked.block_height);
  signature = out.sent.signature;
  const std::string short_mint = text::first6(mint);
  e.journal.buy_sent(reserved.buy_id, out.sent, e.clock.now());
  send_beside(e, out.wire);
  const SendResult sent = co_await send_signed(e, out.wire, kSendTimeout);
  if (sent.unanswered.empty())
    e.log.info("[BUY] Sent " + short_mint + " | tx " + signature + " – waiting for confirmation");
  else
    e.log.warning("[BUY] No answer to the send of " + short_mint + " (" + sent.unanswered + ") – following tx " +
                  signature + " anyway");
  // Named, not a temporary in the co_await: GCC 12 destroys such a temporary twice.
  const LandingWindow window = window_of(out.sent);
  const auto waited =
      co_await require_confirmed(e, signature, window, std::move(out.wire), "the transaction", fresh_until);
  e.log.info("[BUY] Confirmed " + short_mint + " in " + std::to_string(waited.count()) + " ms");
}

// A buy that did not happen: its row says why (expired when its blockhash ran out,
// failed otherwise), so that a restart does not follow it again. One the chain took
// and failed paid its fee, which is read and kept.
asio::awaitable<void> settle_failed_buy(Engine& e, const std::string& mint, std::int64_t buy_id, TxFailure outcome,
                                        std::string cause, std::optional<std::string> landed_signature) {
  std::optional<std::int64_t> fee;
  if (landed_signature) fee = co_await read_fee(e, *landed_signature);
  record_after_the_fact(e.log, "the failed buy of " + mint,
                        [&] { e.journal.buy_settled(buy_id, outcome, cause, e.clock.now(), fee); });
}

// Held already, or a buy of it still in flight (from before a restart, or now): never bought twice.
bool already_bought(Engine& e, const std::string& mint) {
  return e.trading.positions.find(mint).has_value() || e.trading.buying.contains(mint) ||
         e.journal.has_open_position(mint) || e.journal.has_pending_buy(mint);
}

// The gates every buy passes, dry run and live; false (with its record) when one stops it.
bool gates_open(Engine& e, const std::string& short_mint) {
  const Settings& s = e.settings;
  if (e.trading.paused) {
    e.log.info("[PAUSE] Buying is paused – not buying " + short_mint);
    return false;
  }
  if (!in_trading_session(e)) {
    e.log.info(text::printf("[SESSION] Outside trading window (%02lld–%02lld UTC) – not buying %s",
                            static_cast<long long>(s.SESSION_START_HOUR_UTC),
                            static_cast<long long>(s.SESSION_END_HOUR_UTC), short_mint.c_str()));
    return false;
  }
  if (!can_trade_now(e)) {
    e.log.info("[LIMIT] Max trades/hour reached – not buying " + short_mint);
    return false;
  }
  return true;
}

// Live: under the buy lock, the token is checked as it stands now and, if it passes,
// journaled and counted before the lock goes. Nothing when it is not to be bought.
std::optional<ReservedBuy> reserve_live_buy(Engine& e, const std::string& mint) {
  const Settings& s = e.settings;
  const std::string short_mint = text::first6(mint);
  // A full book is a gate before any money moves: a token bought must be watched. Buys
  // in flight hold their places.
  const auto held = static_cast<std::int64_t>(e.trading.positions.size() + e.trading.buying.size());
  if (held >= s.MAX_OPEN_POSITIONS) {
    e.log.info("[LIMIT] Max open positions reached (" + std::to_string(s.MAX_OPEN_POSITIONS) + ") – not buying " +
               short_mint);
    return std::nullopt;
  }
  if (already_bought(e, mint)) {
    e.log.info("[BUY] " + short_mint + " is already held or being bought – not buying again");
    return std::nullopt;
  }
  ReservedBuy reserved;
  reserved.reserved_at = e.clock.now();
  // Journaled before anything is built: a stop at any later instant finds it.
  reserved.buy_id = e.journal.record_buy_intent(mint, to_lamports(s.BUY_AMOUNT), reserved.reserved_at);
  e.trading.register_trade(reserved.reserved_at);
  e.trading.buying.insert(mint);
  return reserved;
}

asio::awaitable<void> execute_live_buy(Engine& e, const std::string& mint, const TokenRisk& risk, ReservedBuy reserved) {
  struct Done {
    Engine& e;
    std::string mint;
    ~Done() { e.trading.buying.erase(mint); }
  } done{e, mint};
  const std::string short_mint = text::first6(mint);
  const std::string amount = text::repr_double(e.settings.BUY_AMOUNT);
  std::string signature;  // known once signed
  std::optional<std::string> failure;
  TxFailure outcome = TxFailure::Failed;
  bool landed = false;
  try {
    co_await place_live_buy(e, mint, risk, reserved, signature);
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
    // Nothing went out: it is no trade of this hour.
    if (signature.empty()) e.trading.unregister_trade(reserved.reserved_at);
    e.log.error("[BUY] Error executing LIVE buy for " + mint + ": " + *failure);
    e.notices.tg("❌ BUY ERROR " + short_mint + ": " + *failure);
    std::optional<std::string> landed_signature;
    if (landed) landed_signature = signature;
    co_await settle_failed_buy(e, mint, reserved.buy_id, outcome, *failure, std::move(landed_signature));
    co_return;
  }
  e.recording.note_trade(RecordedTrade{mint, "buy", true, reserved.reserved_at, e.clock.now(), std::nullopt, ""});
  e.log.info("[BUY] LIVE BUY " + short_mint + " @ " + amount + " SOL | txid=" + signature);
  e.notices.tg("🟢 LIVE BUY " + short_mint + " | " + amount + " SOL\nConf " + text::fixed(risk.confidence, 1) + "\n" +
               risk.reason + "\nTx: " + signature);
  e.trading.stats.live_buys++;
  co_await open_live_position(e, mint, reserved.buy_id, signature);
}

}  // namespace

asio::awaitable<void> execute_buy(Engine& e, std::string mint, TokenRisk risk) {
  const Settings& s = e.settings;
  const std::string short_mint = text::first6(mint);
  std::optional<ReservedBuy> reserved;
  {
    // Tokens are assessed side by side; from the gates to the journal row one buy runs
    // alone, so no other buy can slip between a limit check and its record. The lock
    // is not held through the build, the send or the confirmation.
    AsyncMutex::Guard one_at_a_time = co_await e.trading.buy_lock.lock();
    const double waited = e.clock.now() - risk.assessed_at;
    if (!s.DRY_RUN && risk.assessed_at > 0 && waited > kFreshAssessmentSeconds) {
      e.log.info("[BUY] " + short_mint + " waited " + text::fixed(waited, 1) +
                 " s behind other buys; its assessment is too old to buy on – not buying");
      co_return;
    }
    if (!gates_open(e, short_mint)) co_return;

    if (s.DRY_RUN) {
      const std::string amount = text::repr_double(s.BUY_AMOUNT);
      const std::string confidence = text::fixed(risk.confidence, 1);
      e.log.info("[DRY-RUN BUY] " + short_mint + " | Amount: " + amount + " SOL | Conf " + confidence + " | " +
                 risk.reason);
      e.notices.tg("🟡 DRY RUN BUY " + short_mint + " | " + amount + " SOL\nConf " + confidence + "\n" + risk.reason);
      e.trading.stats.dry_run_buys++;
      register_trade(e);
      co_await register_position(e, mint);
      co_return;
    }
    try {
      reserved = reserve_live_buy(e, mint);
    } catch (const JournalError& ex) {
      // Without its row a buy would be lost at a stop: none is made.
      e.log.error("[BUY] Error executing LIVE buy for " + mint + ": " + ex.what());
      e.notices.tg("❌ BUY ERROR " + short_mint + ": " + ex.what());
    }
  }
  if (reserved) co_await execute_live_buy(e, mint, risk, *reserved);
}

}  // namespace krv
