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
#include "engine/services/trade_service.h"
#include "engine/solana/bonding_curve.h"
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
#include "engine/trade/market.h"
#include "engine/trade/positions.h"
#include "engine/trade/recording.h"
#include "engine/trade/signing_check.h"
#include "engine/trade/trade_bounds.h"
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
  double entry;  // SOL a token
  double price;  // SOL a token
  std::string reason;
  std::int64_t position_id;  // its journal row; 0 when it has none
  double fraction;           // of the holding; 1 sells it all
  double decided_at;         // when the exit was decided
  bool partial() const { return fraction < 1; }
};

// The session's own sale, for a replay's delay and comparison.
void record_sale(const SellContext& c, bool live) {
  c.e.recording.note_trade(RecordedTrade{c.mint, "sell", live, c.decided_at, c.e.clock.now(), c.price, c.reason});
}

// A price as records show it.
std::string shown(const SellContext& c, double sol_price) { return text::fixed(c.e.trading.shown_price(sol_price), 8); }

// The unsigned sale a service built, and what it may do: the least it must bring,
// computed here, what the service may take, and the quote a Jupiter sale must carry.
struct BuiltSale {
  solana::Transaction tx;
  std::uint64_t floor = 0;
  std::uint64_t most_service_fee = 0;
  std::optional<CheckedQuote> quote;
};

// Through Jupiter: the engine's own quote, held to a floor computed here; the profile's fee.
asio::awaitable<BuiltSale> build_on_jupiter(Engine& e, const std::string& mint, const std::string& owner,
                                            std::uint64_t tokens, std::int64_t slippage_bps) {
  const std::string sol(solana::wrapped_sol_mint);
  nlohmann::json quote = co_await e.jupiter.quote(mint, sol, tokens, slippage_bps);
  const QuoteTerms terms = read_quote_terms(quote);
  const std::uint64_t floor = sale_floor(terms, mint, sol, tokens, slippage_bps);
  Swap swap = co_await e.jupiter.swap(quote, owner, jupiter_sale_priority_fee(e));
  co_return BuiltSale{std::move(swap.transaction), floor, 0,
                      CheckedQuote{*terms.in_amount, *terms.out_amount, slippage_bps}};
}

// On the token's bonding curve, through the trade service: held to what the curve, as
// the chain holds it now, gives for the tokens (its fees out) less the slippage. The
// service's fee is its share of the most the sale can bring within that slippage.
asio::awaitable<BuiltSale> build_on_curve(Engine& e, const std::string& mint, const std::string& owner,
                                          const solana::BondingCurve& curve, std::uint64_t tokens, bool whole,
                                          std::int64_t slippage_bps) {
  const double slippage_percent = static_cast<double>(slippage_bps) / 100;
  solana::Transaction tx = co_await e.trade_service.build_sale(owner, mint, tokens, whole, slippage_percent);
  const std::uint64_t value = solana::curve_sell_value(curve, tokens, e.trading.fee_rates(curve));
  const auto slippage = static_cast<std::uint64_t>(slippage_bps);
  const std::uint64_t most = value + (value - less_bps(value, slippage));
  co_return BuiltSale{std::move(tx), less_bps(value, slippage), service_fee_on(most), std::nullopt};
}

// With sell_route auto, the curve a token still trades on; nothing when it is to be sold
// through Jupiter (the setting, or a curve that completed).
asio::awaitable<std::optional<solana::BondingCurve>> curve_to_sell_on(SellContext& c) {
  Engine& e = c.e;
  if (e.settings.SELL_ROUTE != "auto") co_return std::nullopt;
  Position* held = e.trading.positions.get(c.mint);
  if (held && held->off_curve) co_return std::nullopt;
  std::optional<solana::BondingCurve> curve = co_await read_curve(e, c.mint);
  if (curve && !curve->complete && curve->sol_paired) co_return curve;
  e.log.info("[SELL] " + c.short_mint + " is no longer on its bonding curve – selling via Jupiter");
  if (Position* p = e.trading.positions.get(c.mint)) p->off_curve = true;
  co_return std::nullopt;
}

// One sale of `tokens` from the source account, on the token's curve or through Jupiter,
// checked and simulated, signed, journaled and sent, then followed: returns once the
// chain confirms it; a failure throws (TxNotLanded when the chain settled it).
// `signature` is set once it is signed.
asio::awaitable<void> send_sale(SellContext& c, std::int64_t sale_id, const SourceAccount& source,
                                std::uint64_t tokens, std::int64_t slippage_bps, std::string& signature) {
  const bool whole = tokens == source.amount;
  Engine& e = c.e;
  solana::Keypair wallet = load_wallet_keypair(e.settings);
  const std::string owner = wallet.public_key_base58();
  std::optional<solana::BondingCurve> curve = co_await curve_to_sell_on(c);
  std::optional<BuiltSale> built;
  if (curve)
    built = co_await build_on_curve(e, c.mint, owner, *curve, tokens, whole, slippage_bps);
  else
    built = co_await build_on_jupiter(e, c.mint, owner, tokens, slippage_bps);
  BuiltSale& sale = *built;
  TradeCheck check;
  check.side = TradeSide::Sale;
  check.wallet = owner;
  check.mint = c.mint;
  check.fee_allowance = lamports_of(e.settings.FEE_ALLOWANCE);
  check.sold_account = source.address;
  check.tokens_sold = tokens;
  check.min_out_lamports = sale.floor;
  check.most_service_fee = sale.most_service_fee;
  check.slippage_bps = static_cast<std::uint64_t>(slippage_bps);
  check.quote = sale.quote;
  const CheckedTransaction checked = co_await check_before_signing(e, sale.tx, check);
  sale.tx.sign(wallet);
  Outgoing out = outgoing(sale.tx, checked.block_height);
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

// The sale confirmed: the position closes in the journal with what it brought (a
// partial one stays open).
asio::awaitable<void> journal_sold(SellContext& c, std::int64_t sale_id, std::string txid, bool partial) {
  if (!sale_id) co_return;
  std::optional<SaleFill> fill = co_await read_sale_fill(c.e, txid);
  const std::optional<Lamports> received = fill ? std::optional(fill->sol_received) : std::nullopt;
  const std::optional<Lamports> fee = fill ? fill->fee : std::nullopt;
  record_after_the_fact(c.e.log, "the sale of " + c.mint, [&] {
    if (partial)
      c.e.journal.confirm_partial_sale(sale_id, received, c.e.clock.now(), fee);
    else
      c.e.journal.confirm_sale_and_close(sale_id, received, c.e.clock.now(), fee);
  });
}

// How a sale of the whole holding ended: sold, or nothing left to sell.
enum class Sold { All, Part, Nothing };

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

// One attempt: Nothing when the wallet holds none of the token; a failure throws.
asio::awaitable<Sold> attempt_sell(SellContext& c, int attempt, std::int64_t slippage_bps) {
  Engine& e = c.e;
  const std::string owner = load_wallet_keypair(e.settings).public_key_base58();

  // The source account's real holding, read afresh at every attempt: an earlier send
  // may still have landed. Only that account is sold from: a swap cannot spend tokens
  // that others (a planted dust account) hold in the wallet's name.
  const std::optional<SourceAccount> source = co_await account_to_sell(c, owner);
  if (!source) co_return Sold::Nothing;
  // A part is a share of what the account really holds; what is too small to split goes whole.
  std::uint64_t tokens = source->amount;
  if (c.partial()) tokens = static_cast<std::uint64_t>(static_cast<double>(source->amount) * c.fraction);
  const bool partial = c.partial() && tokens > 0 && tokens < source->amount;
  if (!partial) tokens = source->amount;

  e.log.info("[SELL] Attempt " + std::to_string(attempt) + "/" + std::to_string(kMaxAttempts) + " | Slippage " +
             text::repr_double(static_cast<double>(slippage_bps) / 100) + "%");

  // Journaled before anything is asked for: a stop at any later instant finds it.
  std::int64_t sale_id = 0;
  if (c.position_id) {
    // Numbered over the position's life: an earlier ladder (or run) may have tried already.
    const int number = e.journal.sale_attempts_made(c.position_id) + 1;
    const SaleSize size{std::to_string(tokens), partial};
    sale_id = e.journal.record_sale_intent(c.position_id, number, c.reason, e.trading.shown_price(c.price),
                                           slippage_bps, e.clock.now(), size);
  }
  std::string txid;
  std::optional<std::string> failure;
  TxFailure outcome = TxFailure::Failed;
  bool landed = false;
  try {
    co_await send_sale(c, sale_id, *source, tokens, slippage_bps, txid);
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
  e.notices.tg("🟠 LIVE SELL " + c.short_mint + "\nEntry: " + shown(c, c.entry) + "\nNow: " + shown(c, c.price) +
               "\nTx: " + txid);
  if (partial) keep_the_rest(e, c.mint, source->amount, tokens);
  record_sale(c, true);
  co_await journal_sold(c, sale_id, txid, partial);
  co_return partial ? Sold::Part : Sold::All;
}

// A dry-run sale is journaled at once, with what selling would bring now: a partial
// one keeps the position open.
void journal_dry_run_sale(const SellContext& c, const Position& held, double multiple, std::uint64_t tokens) {
  if (!c.position_id) return;
  Engine& e = c.e;
  // The value the feed or the pass last gave it, else what the price makes of its cost.
  const double value = (held.value ? *held.value : held.amount * multiple) * c.fraction;
  record_after_the_fact(e.log, "the dry-run sale of " + c.mint, [&] {
    const double now = e.clock.now();
    const int number = e.journal.sale_attempts_made(c.position_id) + 1;
    std::optional<std::string> sold;
    if (tokens) sold = std::to_string(tokens);
    const std::int64_t sale = e.journal.record_sale_intent(c.position_id, number, c.reason, e.trading.shown_price(c.price),
                                                           0, now, SaleSize{sold, c.partial()});
    if (c.partial())
      e.journal.confirm_partial_sale(sale, to_lamports(value), now);
    else
      e.journal.confirm_sale_and_close(sale, to_lamports(value), now);
  });
}

void report_dry_run_sale(const SellContext& c, const Position& held) {
  const double multiple = c.entry > 0 ? c.price / c.entry : 1.0;
  const std::uint64_t held_tokens = held.tokens.value_or(0);
  const auto tokens = c.partial() ? static_cast<std::uint64_t>(static_cast<double>(held_tokens) * c.fraction) : held_tokens;
  journal_dry_run_sale(c, held, multiple, tokens);
  record_sale(c, false);
  const std::string reason = c.reason;
  c.e.log.info("[DRY-RUN SELL] " + c.short_mint + " | reason=" + reason + " | entry=" + shown(c, c.entry) +
               " | price=" + shown(c, c.price) + " | x" + text::fixed(multiple, 2));
  c.e.notices.tg("🟡 DRY-RUN SELL " + c.short_mint + " (" + reason + ")\nEntry: " + shown(c, c.entry) +
                 "\nNow: " + shown(c, c.price) + " (x" + text::fixed(multiple, 2) + ")");
  if (c.partial()) keep_the_rest(c.e, c.mint, held_tokens, tokens);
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

asio::awaitable<void> sell_task(Engine& e, std::string mint, std::string reason, double price, double fraction) {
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
    co_await execute_sell(e, mint, reason, price, fraction);
  } catch (const std::exception& ex) {
    if (is_cancellation(ex)) throw;  // the journal keeps the attempt for the next start
    e.log.error("[SELL] Sale of " + text::first6(mint) + " failed: " + ex.what());
    if (asked_for(reason)) e.notices.tg("🔴 SELL ERROR " + text::first6(mint) + ": " + ex.what());
  }
}

// How the sale goes, as its first record says it.
std::string route_text(const Engine& e, const Position& held) {
  if (e.settings.SELL_ROUTE == "auto" && !held.off_curve) return "on its bonding curve via the trade service...";
  return "via Jupiter...";
}

}  // namespace

std::int64_t jupiter_sale_priority_fee(const Engine& e) {
  return static_cast<std::int64_t>(kBasePriorityFeeLamports * e.ENGINE->priority_fee_mult);
}

SaleStart start_sale_task(Engine& e, const std::string& mint, const std::string& reason, double price, double fraction) {
  if (e.trading.selling.contains(mint)) return SaleStart::UnderWay;
  if (!e.trading.positions.find(mint)) return SaleStart::NotHeld;
  e.trading.selling.insert(mint);
  e.tasks.spawn(sell_task(e, mint, reason, price, fraction));
  return SaleStart::Started;
}

asio::awaitable<void> execute_sell(Engine& e, const std::string& mint, const std::string& reason, double price,
                                   double fraction) {
  PositionBook& book = e.trading.positions;
  std::optional<Position> record = book.find(mint);
  if (!record) co_return;
  if (!(fraction > 0 && fraction < 1)) fraction = 1;
  SellContext c{e,      mint, text::first6(mint), record->entry_price.value_or(0), price, reason, record->journal_id,
                fraction, e.clock.now()};

  if (e.settings.DRY_RUN) {
    report_dry_run_sale(c, *record);
    if (!c.partial()) release_position(e, mint);
    co_return;
  }

  e.log.info("[SELL] Attempting LIVE SELL for " + c.short_mint + " " + route_text(e, *record));
  if (!ready_to_sell_live(c)) co_return;

  std::int64_t slippage_bps = kFirstSlippageBps;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    std::optional<std::string> failure;
    Sold sold = Sold::Nothing;
    try {
      sold = co_await attempt_sell(c, attempt, slippage_bps);
    } catch (const std::exception& ex) {
      if (is_cancellation(ex)) throw;
      failure = ex.what();
    }
    if (!failure) {
      if (sold == Sold::Part) co_return;  // the rest stays held and watched
      if (sold == Sold::Nothing) close_empty_position(c);
      release_position(e, mint);  // by mint: a record filed meanwhile goes too
      // Its rent comes back once the emptied account is closed.
      if (sold == Sold::All && c.position_id) co_await close_emptied_account(e, c.position_id, mint);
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
