#include "engine/trade/live_exits.h"

#include <algorithm>
#include <cmath>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/solana/base58.h"
#include "engine/solana/bonding_curve.h"
#include "engine/text/format.h"
#include "engine/trade/engine.h"
#include "engine/trade/recording.h"
#include "engine/trade/sell.h"
#include "engine/trade/trading_state.h"

namespace krv {

namespace {


// What selling the holding brings on `curve`, in SOL; nothing without a holding known.
std::optional<double> value_on(const solana::BondingCurve& curve, const Position& p) {
  if (!p.tokens) return std::nullopt;
  return static_cast<double>(solana::curve_sell_value(curve, *p.tokens)) / solana::lamports_per_sol;
}

// Without a curve, the holding at the price: a pass's price says nothing of the pool
// it would be sold into, nor of its fees.
double value_at(const Position& p, double price) {
  if (p.tokens) return static_cast<double>(*p.tokens) / solana::raw_units_per_token * price;
  return p.entry_price && *p.entry_price > 0 ? p.amount * price / *p.entry_price : 0;
}

void note_value(Position& p, double value) {
  p.value = value;
  p.peak_value = std::max(p.peak_value, value);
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

// The position of a held mint a feed may update now; null when none is (or it is being sold).
Position* updatable(Engine& e, const std::string& mint) {
  if (e.trading.selling.contains(mint)) return nullptr;
  return e.trading.positions.get(mint);
}

}  // namespace

PositionMark mark_of(const Position& p, double now) {
  PositionMark m;
  m.entry_price = p.entry_price.value_or(0);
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
  if (!p || !(price > 0)) return;
  p->last_price = price;
  p->priced_at = now;
  p->told_unpriced = false;
  note_value(*p, value.value_or(value_at(*p, price)));
  if (!p->entry_price) return;  // the first price becomes its entry (the pass says so)
  act(e, mint, *p, now);
}

void decide(Engine& e, const std::string& mint, double now) {
  if (Position* p = updatable(e, mint); p && p->entry_price) act(e, mint, *p, now);
}

void on_curve_update(Engine& e, const std::string& mint, const solana::BondingCurve& curve) {
  Position* p = updatable(e, mint);
  if (!p) return;
  if (p->creator.empty() && curve.creator) p->creator = solana::base58_encode(*curve.creator);
  if (p->off_curve) return;  // it trades elsewhere now: its curve no longer prices it
  const std::optional<double> price = curve_price_sol(curve);
  if (curve.complete || !curve.sol_paired || !price) {
    // A curve that no longer trades (or not in SOL) says nothing of the token's price.
    if (!p->off_curve) e.log.info("[FEED] " + text::first6(mint) + " left its bonding curve – priced by the passes");
    p->off_curve = true;
    return;
  }
  const double now = e.clock.now();
  p->feed_at = now;
  e.recording.note_curve(mint, "curve", *price, curve.virtual_token_reserves, curve.virtual_sol_reserves, false, now);
  price_and_decide(e, mint, *price, now, value_on(curve, *p));
}

void on_trade(Engine& e, const TradeMessage& t) {
  if (!e.trading.positions.get(t.mint) || !e.trading.first_sight(t.signature)) return;
  Position* p = updatable(e, t.mint);
  if (!p) return;
  if (p->creator.empty())
    if (std::optional<std::string> creator = e.trading.creator_of(t.mint)) p->creator = *creator;
  if (t.sell && !p->creator.empty() && t.trader == p->creator) p->creator_sold = true;
  if (p->off_curve || !(t.v_tokens > 0) || !(t.v_sol > 0)) {
    decide(e, t.mint, e.clock.now());
    return;
  }
  solana::BondingCurve curve;
  curve.virtual_token_reserves =
      static_cast<std::uint64_t>(std::llround(t.v_tokens * solana::raw_units_per_token));
  curve.virtual_sol_reserves = static_cast<std::uint64_t>(std::llround(t.v_sol * solana::lamports_per_sol));
  const double now = e.clock.now();
  p->feed_at = now;
  e.recording.note_curve(t.mint, "trade", t.v_sol / t.v_tokens, curve.virtual_token_reserves, curve.virtual_sol_reserves,
                         false, now);
  price_and_decide(e, t.mint, t.v_sol / t.v_tokens, now, value_on(curve, *p));
}

void on_migration(Engine& e, const std::string& mint) {
  Position* p = e.trading.positions.get(mint);
  if (!p || p->off_curve) return;
  p->off_curve = true;
  e.log.info("[FEED] " + text::first6(mint) + " migrated – priced by the passes");
}

}  // namespace krv
