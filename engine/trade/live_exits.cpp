#include "engine/trade/live_exits.h"

#include <algorithm>
#include <cmath>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/solana/base58.h"
#include "engine/solana/bonding_curve.h"
#include "engine/text/format.h"
#include "engine/trade/engine.h"
#include "engine/trade/failures.h"
#include "engine/trade/fills.h"
#include "engine/trade/journal.h"
#include "engine/trade/recording.h"
#include "engine/trade/sell.h"
#include "engine/trade/trading_state.h"
#include "engine/trade/valuation.h"

namespace krv {

namespace {

// A trade on the stream carries no slot: once a state with a slot has priced a position,
// a trade prices it only when no such state came for this long, so that a late trade
// never undoes a newer state of the curve.
constexpr double kSlotlessTrust = 2.0;

// How a sale of the position would go now, and what it would pay.
SaleCosts costs_of(const Engine& e, const Position& p) {
  return sale_costs(e.settings, !p.off_curve);
}

// What selling the holding brings on `curve`, net of every fee; nothing without a holding known.
std::optional<double> value_on(const Engine& e, const solana::BondingCurve& curve, const Position& p) {
  if (!p.tokens) return std::nullopt;
  const std::uint64_t lamports = net_sale_value(curve, *p.tokens, e.trading.fee_rates(curve), costs_of(e, p));
  return static_cast<double>(lamports) / solana::lamports_per_sol;
}

// Without a curve, the holding at the price, less the sale's network fee; before the
// chain has said what the buy brought, its cost at the price's multiple of the entry.
double value_at(const Engine& e, const Position& p, double price) {
  if (p.tokens) return net_value_at(price, *p.tokens, costs_of(e, p)).value_or(0);
  return p.entry_price && *p.entry_price > 0 ? p.amount * price / *p.entry_price : 0;
}

void note_value(Engine& e, Position& p, double value) {
  p.value = value;
  p.peak_value = std::max(p.peak_value, value);
  journal_exit_marks(e, p);
}

bool marks_moved(const Position& p) {
  return p.peak_value > p.journaled_peak * (1 + kPeakStep) || p.creator_sold != p.journaled_creator_sold ||
         p.off_curve != p.journaled_off_curve;
}

// Whether a state seen at `slot` (0: its source gives none) may price the position: an
// older state never replaces a newer one.
bool newer_state(Position& p, std::uint64_t slot, double now) {
  if (slot == 0) return p.price_slot == 0 || now - p.slot_priced_at >= kSlotlessTrust;
  if (slot < p.price_slot) return false;
  p.price_slot = slot;
  p.slot_priced_at = now;
  return true;
}

// A price that cannot be true decides nothing: said once, until a sound one comes.
void note_unsound_price(Engine& e, const std::string& mint, Position& p, double price) {
  if (p.told_unsound_price) return;
  p.told_unsound_price = true;
  e.log.warning("[PRICE] " + text::first6(mint) + " was priced at " + text::repr_double(price) +
                ", which cannot be a price – its exits wait for a sound one");
}

// Starts the exit the rules give, when there is one.
void act(Engine& e, const std::string& mint, const Position& p, double now) {
  const Exit exit = decide_exit(exit_rules_of(e.settings), mark_of(p, now));
  if (exit == Exit::None || e.trading.selling.contains(mint)) return;
  const std::string_view reason = exit_reason(exit);
  e.trading.count_exit(reason);
  const double fraction = is_partial(exit) ? e.settings.PARTIAL_TP_FRACTION : 1.0;
  // A position never priced since its buy (a time limit) is taken at its entry, not at 0.
  const double price = p.last_price ? *p.last_price : p.entry_price.value_or(0);
  start_sale_task(e, mint, std::string(reason), price, fraction);
}

// The position of a held mint a feed may update; null when none is. One being sold is
// still priced (its sale reads how far it fell) but decides nothing until it is over.
Position* updatable(Engine& e, const std::string& mint) { return e.trading.positions.get(mint); }

}  // namespace

PositionMark mark_of(const Position& p, double now) {
  PositionMark m;
  m.entry_price = p.entry_price.value_or(0);
  m.entry_known = p.entry_price.has_value();
  m.price = p.last_price.value_or(0);
  m.cost = p.amount;
  m.value = p.value.value_or(0);
  m.peak_value = p.peak_value;
  m.held_seconds = now - p.created_at;
  m.partial_taken = p.partial_taken;
  m.creator_sold = p.creator_sold;
  return m;
}

void price_and_decide(Engine& e, const std::string& mint, double price, double now, std::optional<double> value) {
  Position* p = updatable(e, mint);
  if (!p) return;
  if (!sound_price(price) || (value && !(std::isfinite(*value) && *value >= 0))) {
    note_unsound_price(e, mint, *p, price);
    return;
  }
  p->told_unsound_price = false;
  p->last_price = price;
  p->priced_at = now;
  p->told_unpriced = false;
  if (!p->entry_price) set_missing_entry(e, mint, *p, price);  // nothing can trigger on it but time
  note_value(e, *p, value.value_or(value_at(e, *p, price)));
  act(e, mint, *p, now);
}

void decide(Engine& e, const std::string& mint, double now) {
  if (Position* p = updatable(e, mint)) act(e, mint, *p, now);
}

void set_missing_entry(Engine& e, const std::string& mint, Position& position, double price) {
  position.entry_price = price;
  const double shown = e.trading.shown_price(price);
  if (position.journal_id)
    record_after_the_fact(e.log, "the entry price of " + mint,
                          [&] { e.journal.set_entry_price(position.journal_id, shown, price); });
  e.log.info("[POS] Entry price for " + text::first6(mint) + " found: " + text::fixed(shown, 8));
}

ExitMarks exit_marks_of(Position& p) {
  ExitMarks marks{std::nullopt, p.creator_sold, p.off_curve};
  if (p.peak_value > 0) marks.peak_value = to_lamports(p.peak_value);
  p.journaled_peak = std::max(p.journaled_peak, p.peak_value);
  p.journaled_creator_sold = p.creator_sold;
  p.journaled_off_curve = p.off_curve;
  return marks;
}

void journal_exit_marks(Engine& e, Position& p) {
  if (!p.journal_id || !marks_moved(p)) return;
  // Noted as written even when the write fails: a full disk costs one record a step, not one an update.
  const ExitMarks marks = exit_marks_of(p);
  record_after_the_fact(e.log, "what the exits of position " + std::to_string(p.journal_id) + " saw",
                        [&] { e.journal.record_exit_marks(p.journal_id, marks); });
}

namespace {

// The price `curve` gives the position, when the state is newer than what priced it last
// and the curve still trades in SOL; a curve that left its trade moves it to the passes.
std::optional<double> curve_price_for(Engine& e, const std::string& mint, Position& p,
                                      const solana::BondingCurve& curve, std::uint64_t slot, double now) {
  if (!newer_state(p, slot, now)) return std::nullopt;
  if (p.creator.empty() && curve.creator) p.creator = solana::base58_encode(*curve.creator);
  if (p.off_curve) return std::nullopt;  // it trades elsewhere now: its curve no longer prices it
  const std::optional<double> price = curve_price_sol(curve);
  if (curve.complete || !curve.sol_paired || !price) {
    // A curve that no longer trades (or not in SOL) says nothing of the token's price.
    e.log.info("[FEED] " + text::first6(mint) + " left its bonding curve – priced by the passes");
    p.off_curve = true;
    journal_exit_marks(e, p);
    return std::nullopt;
  }
  p.curve = curve;
  return price;
}

}  // namespace

void on_curve_update(Engine& e, const std::string& mint, const solana::BondingCurve& curve, std::uint64_t slot) {
  Position* p = updatable(e, mint);
  if (!p) return;
  const double now = e.clock.now();
  const std::optional<double> price = curve_price_for(e, mint, *p, curve, slot, now);
  if (!price) return;
  p->feed_at = now;
  e.recording.note_curve(mint, "curve", *price, curve.virtual_token_reserves, curve.virtual_sol_reserves, false, now);
  price_and_decide(e, mint, *price, now, value_on(e, curve, *p));
}

bool on_curve_read(Engine& e, const std::string& mint, const solana::BondingCurve& curve, std::uint64_t slot) {
  Position* p = updatable(e, mint);
  if (!p) return false;
  const double now = e.clock.now();
  const std::optional<double> price = curve_price_for(e, mint, *p, curve, slot, now);
  if (!price) return !p->off_curve;
  price_and_decide(e, mint, *price, now, value_on(e, curve, *p));  // may sell it and take it off the book
  return true;
}

void on_trade(Engine& e, const TradeMessage& t) {
  if (!e.trading.positions.get(t.mint) || !e.trading.first_sight(t.signature)) return;
  Position* p = updatable(e, t.mint);
  if (!p) return;
  if (p->creator.empty())
    if (std::optional<std::string> creator = e.trading.creator_of(t.mint)) p->creator = *creator;
  if (t.sell && !p->creator.empty() && t.trader == p->creator) {
    p->creator_sold = true;
    journal_exit_marks(e, *p);
  }
  const double now = e.clock.now();
  if (p->off_curve || !(t.v_tokens > 0) || !(t.v_sol > 0) || !newer_state(*p, 0, now)) {
    decide(e, t.mint, now);
    return;
  }
  // The message gives the reserves alone: the rest of the curve (its creator, its fees'
  // terms) is as the chain last showed it.
  solana::BondingCurve curve = p->curve.value_or(solana::BondingCurve{});
  if (!p->curve && solana::is_valid_public_key_text(p->creator))
    curve.creator = solana::public_key_from_base58(p->creator);
  curve.virtual_token_reserves =
      static_cast<std::uint64_t>(std::llround(t.v_tokens * solana::raw_units_per_token));
  curve.virtual_sol_reserves = static_cast<std::uint64_t>(std::llround(t.v_sol * solana::lamports_per_sol));
  p->feed_at = now;
  e.recording.note_curve(t.mint, "trade", t.v_sol / t.v_tokens, curve.virtual_token_reserves, curve.virtual_sol_reserves,
                         false, now);
  price_and_decide(e, t.mint, t.v_sol / t.v_tokens, now, value_on(e, curve, *p));
}

void on_migration(Engine& e, const std::string& mint) {
  Position* p = e.trading.positions.get(mint);
  if (!p || p->off_curve) return;
  p->off_curve = true;
  journal_exit_marks(e, *p);
  e.log.info("[FEED] " + text::first6(mint) + " migrated – priced by the passes");
}

}  // namespace krv
