#include "engine/trade/sell.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/base/tasks.h"
#include "engine/base/together.h"
#include "engine/services/jupiter.h"
#include "engine/services/notices.h"
#include "engine/services/service_error.h"
#include "engine/services/trade_service.h"
#include "engine/solana/bonding_curve.h"
#include "engine/solana/keypair.h"
#include "engine/solana/message_edit.h"
#include "engine/solana/programs.h"
#include "engine/solana/rpc_client.h"
#include "engine/solana/trade_instructions.h"
#include "engine/solana/transaction.h"
#include "engine/text/format.h"
#include "engine/trade/books.h"
#include "engine/trade/confirmation.h"
#include "engine/trade/engine.h"
#include "engine/trade/exit_rules.h"
#include "engine/trade/failures.h"
#include "engine/trade/fills.h"
#include "engine/trade/journal.h"
#include "engine/trade/landing.h"
#include "engine/trade/live_exits.h"
#include "engine/trade/market.h"
#include "engine/trade/positions.h"
#include "engine/trade/recording.h"
#include "engine/trade/sale_plan.h"
#include "engine/trade/signing_check.h"
#include "engine/trade/trade_bounds.h"
#include "engine/trade/trading_state.h"
#include "engine/trade/wallet.h"

namespace krv {

namespace asio = boost::asio;

namespace {

// Attempts in a row that ended without selling before the sale stops and the position is
// watched again; its next exit starts a fresh sale, whose fees go on from where this stopped.
constexpr int kMostAttempts = 10;
constexpr auto kSendTimeout = std::chrono::seconds(5);

using SteadyClock = std::chrono::steady_clock;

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

// What one attempt offers and accepts.
struct AttemptTerms {
  std::uint64_t slippage_bps = 0;
  std::uint64_t priority_fee = 0;  // lamports
};

// Through Jupiter: the engine's own quote, held to a floor computed here.
// With a block engine, Jupiter is asked for its tip instead of a priority fee (its API takes
// one or the other).
asio::awaitable<BuiltSale> build_on_jupiter(Engine& e, const std::string& mint, const std::string& owner,
                                            std::uint64_t tokens, AttemptTerms terms, std::optional<Tip> tip) {
  const std::string sol(solana::wrapped_sol_mint);
  const auto slippage_bps = static_cast<std::int64_t>(terms.slippage_bps);
  nlohmann::json quote = co_await e.jupiter.quote(mint, sol, tokens, slippage_bps);
  const QuoteTerms quoted = read_quote_terms(quote);
  const std::uint64_t floor = sale_floor(quoted, mint, sol, tokens, slippage_bps);
  const std::optional<std::uint64_t> tip_lamports = tip ? std::optional(tip->lamports) : std::nullopt;
  Swap swap = co_await e.jupiter.swap(quote, owner, static_cast<std::int64_t>(terms.priority_fee), tip_lamports);
  co_return BuiltSale{std::move(swap.transaction), floor, 0,
                      CheckedQuote{*quoted.in_amount, *quoted.out_amount, slippage_bps}};
}

// The sale instruction of a transaction the trade service built, with the floor computed
// here written into it: the chain holds the sale to the engine's own floor, whatever
// state of the curve the service read.
solana::Transaction with_floor(const solana::Transaction& tx, std::uint64_t floor) {
  const std::vector<solana::PublicKey>& keys = tx.account_keys();
  for (std::size_t i = 0; i < tx.instructions().size(); ++i) {
    const solana::CompiledInstruction& ix = tx.instructions()[i];
    if (ix.program_id_index >= keys.size()) continue;
    const solana::PublicKey& program = keys[ix.program_id_index];
    if (!solana::is_trading_program(program)) continue;
    return solana::with_instruction_data(tx, i, solana::sale_with_floor(program, ix.data, floor));
  }
  throw std::runtime_error("the trade service's sale holds no sale instruction of the pump program");
}

// The curve a sale on it is held to: as the node has it now (processed), the state the sale
// will trade on, and at confirmed, the state the check's simulation runs on. A ladder's few
// percent must hold on both: the lower value of the two makes it (a protective floor lies far
// below either, and is read at processed alone).
struct SaleCurves {
  solana::BondingCurve newest;
  std::optional<solana::BondingCurve> confirmed;
};

// On the token's bonding curve, through the trade service: held to what the curve, as
// the chain holds it now, gives for the tokens (its fees out) less the slippage. The
// service's fee is its share of the most the sale can bring within that slippage.
asio::awaitable<BuiltSale> build_on_curve(Engine& e, const std::string& mint, const std::string& owner,
                                          const SaleCurves& curves, std::uint64_t tokens, bool whole,
                                          AttemptTerms terms) {
  const double slippage_percent = static_cast<double>(terms.slippage_bps) / 100;
  const double priority_sol = static_cast<double>(terms.priority_fee) / solana::lamports_per_sol;
  solana::Transaction built =
      co_await e.trade_service.build_sale(owner, mint, tokens, whole, slippage_percent, priority_sol);
  const auto value_on = [&](const solana::BondingCurve& curve) {
    return solana::curve_sell_value(curve, tokens, e.trading.fee_rates(curve));
  };
  std::uint64_t value = value_on(curves.newest);
  std::uint64_t highest = value;
  if (curves.confirmed) {
    value = std::min(value, value_on(*curves.confirmed));
    highest = std::max(highest, value_on(*curves.confirmed));
  }
  const std::uint64_t floor = less_bps(value, terms.slippage_bps);
  // The service takes its share of what it saw, which may be the higher of the two.
  const std::uint64_t most = highest + (highest - less_bps(highest, terms.slippage_bps));
  co_return BuiltSale{with_floor(built, floor), floor, service_fee_on(most), std::nullopt};
}

// With sell_route auto, the curve a token still trades on; nothing when it is to be sold
// through Jupiter (the setting, or a curve that completed).
asio::awaitable<std::optional<SaleCurves>> curve_to_sell_on(SellContext& c) {
  Engine& e = c.e;
  if (e.settings.SELL_ROUTE != "auto") co_return std::nullopt;
  Position* held = e.trading.positions.get(c.mint);
  if (held && held->off_curve) co_return std::nullopt;
  std::optional<solana::BondingCurve> newest;
  std::optional<solana::BondingCurve> confirmed;
  // A protective floor lies far below either state; a ladder's few percent may not.
  if (is_protective(c.reason))
    newest = co_await read_newest_curve(e, c.mint);
  else
    std::tie(newest, confirmed) = co_await together(read_newest_curve(e, c.mint), read_curve(e, c.mint));
  if (newest && !newest->complete && newest->sol_paired) co_return SaleCurves{*newest, confirmed};
  e.log.info("[SELL] " + c.short_mint + " is no longer on its bonding curve – selling via Jupiter");
  if (Position* p = e.trading.positions.get(c.mint)) p->off_curve = true;
  co_return std::nullopt;
}

// A sale attempt signed and sent, followed by a task of its own.
struct SentSale {
  int attempt = 0;
  std::int64_t sale_id = 0;  // 0: the journal could not take it
  SentTx sent;
  std::vector<std::uint8_t> wire;
  std::uint64_t tokens = 0;
  std::uint64_t held = 0;  // what the account held when it was built
  bool partial = false;
  SteadyClock::time_point at;
};

// The attempts of one sale in flight, and the first that landed. The sale's loop waits on
// `wake`, which each attempt's follower cancels when its transaction settles.
struct SaleRace {
  explicit SaleRace(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  int in_flight = 0;
  std::optional<SentSale> landed;
  std::optional<TxSettlement> landed_settlement;
  std::string last_failure;  // why the latest attempt that ended unsold did not sell
  bool over = false;  // the sale's loop has ended
};

// One sale of `tokens` from the source account, on the token's curve or through Jupiter,
// checked and simulated, then signed: what the check passed. Throws when it cannot be made.
// `curve`: the curve to sell on; none to sell through Jupiter.
asio::awaitable<std::pair<solana::Transaction, std::uint64_t>> build_and_check(
    SellContext& c, const SourceAccount& source, std::uint64_t tokens, AttemptTerms terms,
    std::optional<SaleCurves> curve) {
  const bool whole = tokens == source.amount;
  Engine& e = c.e;
  solana::Keypair wallet = load_wallet_keypair(e.settings);
  const std::string owner = wallet.public_key_base58();
  const std::optional<Tip> tip = trade_tip(e);
  std::optional<BuiltSale> built;
  if (curve)
    built = co_await build_on_curve(e, c.mint, owner, *curve, tokens, whole, terms);
  else
    built = co_await build_on_jupiter(e, c.mint, owner, tokens, terms, tip);
  BuiltSale& sale = *built;
  if (tip && curve) sale.tx = with_tip(sale.tx, wallet.public_key(), *tip);
  TradeCheck check;
  check.side = TradeSide::Sale;
  check.wallet = owner;
  check.mint = c.mint;
  check.fee_allowance = lamports_of(e.settings.FEE_ALLOWANCE);
  check.sold_account = source.address;
  check.tokens_sold = tokens;
  check.min_out_lamports = sale.floor;
  check.most_service_fee = sale.most_service_fee;
  check.slippage_bps = terms.slippage_bps;
  check.quote = sale.quote;
  check.tip_lamports = tip_lamports_of(tip);
  const CheckedTransaction checked = co_await check_before_signing(e, sale.tx, check);
  sale.tx.sign(wallet);
  co_return std::pair{std::move(sale.tx), checked.block_height};
}

// The attempt did not sell: its row says why, so that a restart does not follow it
// again; one the chain took and failed paid its fee, which is read and kept.
asio::awaitable<void> settle_failed_sale(Engine& e, std::string mint, std::int64_t sale_id, TxFailure outcome,
                                         std::string cause, std::optional<std::string> landed_signature) {
  if (!sale_id) co_return;
  std::optional<std::int64_t> fee;
  if (landed_signature) fee = co_await read_fee(e, *landed_signature);
  record_after_the_fact(e.log, "the failed sale of " + mint,
                        [&] { e.journal.sale_settled(sale_id, outcome, cause, e.clock.now(), fee); });
}

// The sale confirmed: the position closes in the journal with what it brought (a
// partial one stays open).
asio::awaitable<void> journal_sold(Engine& e, std::string mint, std::int64_t sale_id, std::string txid, bool partial) {
  if (!sale_id) co_return;
  std::optional<SaleFill> fill = co_await read_sale_fill(e, txid);
  const std::optional<Lamports> received = fill ? std::optional(fill->sol_received) : std::nullopt;
  const std::optional<Lamports> fee = fill ? fill->fee : std::nullopt;
  record_after_the_fact(e.log, "the sale of " + mint, [&] {
    if (partial)
      e.journal.confirm_partial_sale(sale_id, received, e.clock.now(), fee);
    else
      e.journal.confirm_sale_and_close(sale_id, received, e.clock.now(), fee);
  });
}

// An attempt that did not sell: its record, and why, for the notice if the sale gives up.
void note_failed_attempt(Engine& e, SaleRace& race, int attempt, const std::string& why) {
  e.log.error("[SELL] Attempt " + std::to_string(attempt) + " failed: " + why);
  race.last_failure = why;
}

// Follows one attempt until the chain settles it (its bytes sent again meanwhile). The
// first to confirm is the sale's; one that fails or expires is journaled here, its fee
// read without holding up the sale. Owns what it reads: it may outlive the sale's loop.
asio::awaitable<void> follow_sale(Engine& e, std::string mint, std::shared_ptr<SaleRace> race, SentSale sale) {
  const LandingWindow window = window_of(sale.sent);
  std::optional<std::vector<std::uint8_t>> wire(sale.wire);
  const TxSettlement settled = co_await follow_transaction(e, sale.sent.signature, window, std::move(wire));
  --race->in_flight;
  const std::string short_mint = text::first6(mint);
  if (settled.outcome == TxOutcome::Confirmed) {
    if (!race->landed && !race->over) {
      race->landed_settlement = settled;
      race->landed = std::move(sale);
      race->wake.cancel();
      co_return;
    }
    // Two attempts of one sale cannot both sell the whole holding: the account empties.
    e.log.error("[SELL] A further attempt of the sale of " + short_mint + " landed: tx " + sale.sent.signature);
    co_await journal_sold(e, mint, sale.sale_id, sale.sent.signature, /*partial=*/true);
    co_return;
  }
  const bool failed = settled.outcome == TxOutcome::Failed;
  const std::string why = std::string(failed ? "the sale failed on chain: " : "the sale did not land: ") + settled.cause;
  if (race->landed || race->over)  // replaced, and another attempt sold: its failure was the plan
    e.log.info("[SELL] Replaced attempt " + std::to_string(sale.attempt) + " of " + short_mint +
               " did not sell, as its replacement had: " + why);
  else
    note_failed_attempt(e, *race, sale.attempt, why);
  race->wake.cancel();
  std::optional<std::string> landed_signature;
  if (failed) landed_signature = sale.sent.signature;
  co_await settle_failed_sale(e, mint, sale.sale_id, failure_of(settled.outcome), settled.cause,
                              std::move(landed_signature));
}

// How an attempt's start went.
enum class Start { Sent, Empty, Failed };

// What the attempt found to sell: the source account, or Empty when the chain said
// that it holds nothing. A single empty read is no answer.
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

// A step of the sale the journal could not take: said, and the sale goes on.
void report_unjournaled(const SellContext& c, const JournalError& ex) {
  c.e.log.error("[SELL] The journal cannot take the sale of " + c.short_mint + " (" + ex.what() +
                ") – selling anyway; the next start settles it from the chain");
}

// The attempt's row, written before anything is asked for: a stop at any later instant
// finds it. A journal that cannot take it (a full disk) does not stop a sale: the
// attempt goes out unjournaled, and the next start settles it from the chain.
std::int64_t journal_sale_intent(SellContext& c, std::uint64_t tokens, bool partial, std::uint64_t slippage_bps) {
  if (!c.position_id) return 0;
  Engine& e = c.e;
  try {
    // Numbered over the position's life: an earlier sale (or run) may have tried already.
    const int number = e.journal.sale_attempts_made(c.position_id) + 1;
    const SaleSize size{std::to_string(tokens), partial};
    return e.journal.record_sale_intent(c.position_id, number, c.reason, e.trading.shown_price(c.price),
                                        static_cast<std::int64_t>(slippage_bps), e.clock.now(), size);
  } catch (const JournalError& ex) {
    report_unjournaled(c, ex);
    return 0;
  }
}

// The attempt's signature and bytes, kept before it goes out; a journal that cannot take
// them does not stop the sale either.
void note_sale_sent(SellContext& c, std::int64_t sale_id, const SentTx& sent) {
  if (!sale_id) return;
  try {
    c.e.journal.sale_sent(sale_id, sent, c.e.clock.now());
  } catch (const JournalError& ex) {
    report_unjournaled(c, ex);
  }
}

// A sale the rules now call protective (a take profit whose price fell through the stop
// loss) is made as one from this attempt on.
void follow_the_rules_now(SellContext& c) {
  if (is_protective(c.reason)) return;
  const Position* held = c.e.trading.positions.get(c.mint);
  if (!held || !held->entry_price) return;
  const std::string_view now = exit_reason(decide_exit(exit_rules_of(c.e.settings), mark_of(*held, c.e.clock.now())));
  if (!is_protective(now)) return;
  c.e.log.warning("[SELL] " + c.short_mint + " fell to its " + std::string(now) + " while its " + c.reason +
                  " sale was under way – selling it as " + std::string(now));
  c.reason = std::string(now);
  c.fraction = 1;
}

// Starts attempt `attempt`: reads what the account holds, builds, checks, journals,
// signs and sends the sale, and leaves it to its follower.
asio::awaitable<Start> start_attempt(SellContext& c, const std::shared_ptr<SaleRace>& race, int attempt) {
  Engine& e = c.e;
  follow_the_rules_now(c);
  const std::string owner = load_wallet_keypair(e.settings).public_key_base58();
  // The source account's real holding, read afresh at every attempt: an earlier one may
  // have landed. Only that account is sold from: a swap cannot spend tokens that others
  // (a planted dust account) hold in the wallet's name. The curve is read beside it.
  std::optional<SourceAccount> source;
  std::optional<SaleCurves> curve;
  try {
    std::tie(source, curve) = co_await together(account_to_sell(c, owner), curve_to_sell_on(c));
  } catch (const std::exception& ex) {
    if (is_cancellation(ex)) throw;
    note_failed_attempt(e, *race, attempt, ex.what());
    co_return Start::Failed;
  }
  if (!source) co_return Start::Empty;
  // A part is a share of what the account really holds; what is too small to split goes whole.
  std::uint64_t tokens = source->amount;
  if (c.partial()) tokens = static_cast<std::uint64_t>(static_cast<double>(source->amount) * c.fraction);
  const bool partial = c.partial() && tokens > 0 && tokens < source->amount;
  if (!partial) tokens = source->amount;

  const SaleTerms plan = sale_terms_of(e.settings);
  const AttemptTerms terms{attempt_slippage_bps(c.reason, attempt, plan), attempt_priority_fee(attempt, plan)};
  e.log.info("[SELL] Attempt " + std::to_string(attempt) + "/" + std::to_string(kMostAttempts) + " | Slippage " +
             text::repr_double(static_cast<double>(terms.slippage_bps) / 100) + "% | Priority fee " +
             text::repr_double(static_cast<double>(terms.priority_fee) / solana::lamports_per_sol) + " SOL");
  const std::int64_t sale_id = journal_sale_intent(c, tokens, partial, terms.slippage_bps);

  SentSale sale{attempt, sale_id, {}, {}, tokens, source->amount, partial, SteadyClock::now()};
  std::optional<std::string> failure;
  TxFailure outcome = TxFailure::Failed;
  try {
    auto [tx, block_height] = co_await build_and_check(c, *source, tokens, terms, std::move(curve));
    Outgoing out = outgoing(tx, block_height);
    note_sale_sent(c, sale_id, out.sent);
    sale.sent = out.sent;
    sale.wire = out.wire;
    send_beside(e, out.wire);
    const SendResult sent = co_await send_signed(e, std::move(out.wire), kSendTimeout);
    if (sent.unanswered.empty())
      e.log.info("[SELL] LIVE SELL SENT! Tx: " + sale.sent.signature);
    else
      e.log.warning("[SELL] No answer to the send of " + c.short_mint + " (" + sent.unanswered +
                    ") – following tx " + sale.sent.signature + " anyway");
  } catch (const TxNotLanded& ex) {
    failure = ex.what();
    outcome = failure_of(ex.outcome());
  } catch (const std::exception& ex) {
    // Cancelled (Ctrl+C): the row stays as it is, for the next start to settle.
    if (is_cancellation(ex)) throw;
    failure = ex.what();
  }
  if (failure) {
    note_failed_attempt(e, *race, attempt, *failure);
    co_await settle_failed_sale(e, c.mint, sale_id, outcome, *failure, std::nullopt);
    co_return Start::Failed;
  }
  ++race->in_flight;
  e.tasks.spawn(follow_sale(e, c.mint, race, std::move(sale)));
  co_return Start::Sent;
}

// The sale landed: the notice at once, then what it brought into the journal.
asio::awaitable<void> finish_landed(SellContext& c, const SentSale& sale, const TxSettlement& settled) {
  Engine& e = c.e;
  e.log.info("[SELL] Confirmed " + c.short_mint + " in " + std::to_string(settled.waited.count()) + " ms");
  e.notices.tg("🟠 LIVE SELL " + c.short_mint + "\nEntry: " + shown(c, c.entry) + "\nNow: " + shown(c, c.price) +
               "\nTx: " + sale.sent.signature);
  if (sale.partial) keep_the_rest(e, c.mint, sale.held, sale.tokens);
  record_sale(c, true);
  co_await journal_sold(e, c.mint, sale.sale_id, sale.sent.signature, sale.partial);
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

// The live sale: an attempt, replaced by a fresh one (the curve read again, a new
// blockhash, a higher priority fee) whenever it has not landed within
// sale_resend_seconds, until one lands. Every attempt sent is followed to its end by a
// task of its own, so a replaced one that lands still counts. A full sale cannot sell
// twice: the first that lands empties the account and the others fail. A partial sale is
// replaced only once its attempt can no longer land, so no more than its part is sold.
asio::awaitable<void> sell_live(SellContext& c) {
  Engine& e = c.e;
  const auto race = std::make_shared<SaleRace>(co_await asio::this_coro::executor);
  const auto resend = std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(e.settings.SALE_RESEND_SECONDS));
  struct Over {
    SaleRace& race;
    ~Over() { race.over = true; }
  } over{*race};
  int attempt = 0;
  SteadyClock::time_point last_start{};
  Start last = Start::Sent;
  for (;;) {
    if (race->landed) {
      const SentSale sold = *race->landed;
      co_await finish_landed(c, sold, *race->landed_settlement);
      if (sold.partial) co_return;  // the rest stays held and watched
      release_position(e, c.mint);  // by mint: a record filed meanwhile goes too
      // Its rent comes back once the emptied account is closed.
      if (c.position_id) co_await close_emptied_account(e, c.position_id, c.mint);
      co_return;
    }
    const bool quiet = race->in_flight == 0;
    if (quiet && last == Start::Empty) {
      close_empty_position(c);
      release_position(e, c.mint);
      co_return;
    }
    if (quiet && attempt >= kMostAttempts) {
      reopen_after_failed_sale(c);
      e.notices.tg("🔴 SELL ERROR " + c.short_mint + " (Final): " + race->last_failure);
      co_return;
    }
    // An attempt that ended unsold is replaced at once; one that could not be made at all
    // waits its turn, so a service that refuses is not hammered. One in flight is replaced
    // when due, unless it sells a part, or the account already read empty.
    const auto due_at = attempt == 0 ? SteadyClock::now() : last_start + resend;
    const bool may_replace = attempt < kMostAttempts && last != Start::Empty && !c.partial();
    const bool start_now = quiet ? (last != Start::Failed || SteadyClock::now() >= due_at)
                                 : (may_replace && SteadyClock::now() >= due_at);
    if (start_now) {
      ++attempt;
      last_start = SteadyClock::now();
      last = co_await start_attempt(c, race, attempt);
      continue;
    }
    // Until the next attempt is due, or an attempt settles.
    const bool timed = quiet || may_replace;
    race->wake.expires_at(timed ? due_at : SteadyClock::time_point::max());
    boost::system::error_code woken;
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
}

}  // namespace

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
  co_await sell_live(c);
}

}  // namespace krv
