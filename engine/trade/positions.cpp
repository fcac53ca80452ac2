#include "engine/trade/positions.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <map>
#include <string_view>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/base/tasks.h"
#include "engine/services/notices.h"
#include "engine/solana/bonding_curve.h"
#include "engine/solana/keypair.h"
#include "engine/text/format.h"
#include "engine/trade/engine.h"
#include "engine/trade/recording.h"
#include "engine/trade/failures.h"
#include "engine/trade/fills.h"
#include "engine/trade/journal.h"
#include "engine/trade/live_exits.h"
#include "engine/trade/market_watch.h"
#include "engine/trade/market.h"
#include "engine/trade/sell.h"
#include "engine/trade/trading_state.h"

namespace krv {

namespace asio = boost::asio;

namespace {

constexpr auto kMonitorPause = std::chrono::seconds(8);
constexpr double kUnpricedReport = 60.0;  // seconds without a price before it is reported
// A feed silent this long no longer decides alone: the passes price the position too.
constexpr double kFeedSilence = 10.0;

void maybe_write_stats(Engine& e) {
  if (auto line = e.trading.stats_line_if_due(e.clock.now())) e.log.info(*line);
}

void write_tracking(Engine& e, const std::string& mint, const Position& p) {
  const std::string entry =
      p.entry_price ? "entry " + text::fixed(e.trading.shown_price(*p.entry_price), 8) : "no entry price yet";
  e.log.info("[POS] Tracking position " + text::first6(mint) + " | " + entry + " | amount " +
             text::repr_double(p.amount) + " SOL");
}

// A dry-run buy goes from intent to confirmed at once; its position is kept, like a
// live one, with the tokens the simulated buy got (none known without a price).
std::int64_t journal_dry_position(Engine& e, const std::string& mint, std::optional<double> price,
                                  std::optional<std::uint64_t> tokens, double now) {
  std::int64_t id = 0;
  if (e.journal.has_open_position(mint)) return id;  // held once, whatever the stream gives
  record_after_the_fact(e.log, "the dry-run position of " + mint, [&] {
    const std::int64_t buy = e.journal.record_buy_intent(mint, to_lamports(e.settings.BUY_AMOUNT), now);
    std::optional<std::string> received;
    if (tokens) received = std::to_string(*tokens);
    std::optional<double> shown;
    if (price) shown = e.trading.shown_price(*price);
    id = e.journal.confirm_buy_and_open_position(buy, shown, to_lamports(e.settings.BUY_AMOUNT), received, now, price);
  });
  return id;
}

// A position that no price reached: after a minute without a price it is reported
// once (a record and a notice), until a price comes again.
void note_unpriced(Engine& e, const std::string& mint) {
  Position* position = e.trading.positions.get(mint);
  if (!position || position->told_unpriced) return;
  const double since = std::max(position->priced_at, position->created_at);
  if (e.clock.now() - since < kUnpricedReport) return;
  position->told_unpriced = true;
  const std::string short_mint = text::first6(mint);
  e.log.warning("[PRICE] No price for " + short_mint + " from Jupiter or DexScreener for a minute – its exits wait");
  e.notices.tg("⚠️ NO PRICE " + short_mint + " for a minute: take profit and stop loss wait for one");
}

// What the positions were last priced at, for readers of the journal (in USD, as they
// show prices); the exits do not depend on it.
void journal_prices(Engine& e, const std::vector<PositionBook::Entry>& watched) {
  std::vector<PositionPrice> rows;
  for (const auto& [mint, position] : watched)
    if (Position* now = e.trading.positions.get(mint); now && now->last_price && now->journal_id)
      rows.push_back({now->journal_id, e.trading.shown_price(*now->last_price),
                      now->value ? std::optional(to_lamports(*now->value)) : std::nullopt, exit_marks_of(*now)});
  record_after_the_fact(e.log, "this pass's prices", [&] { e.journal.record_prices(rows, e.clock.now()); });
}

// A feed has priced it lately: its exits are decided as its updates come.
bool fed(const Position& p, double now) { return !p.off_curve && p.feed_at > 0 && now - p.feed_at < kFeedSilence; }


// Reads the curves of `mints` (a hundred a request) and prices each position on its
// own; gives the mints their curves did not price (gone, complete, unreadable).
asio::awaitable<std::vector<std::string>> price_on_curves(Engine& e, std::vector<std::string> mints) {
  std::vector<std::string> left;
  for (std::vector<std::string>& some : in_read_batches(mints)) {
    auto read = co_await or_warning(e.log, "[PRICE] Failed to read the bonding curves: ", read_curve_states(e, some));
    for (const std::string& mint : some) {
      const CurveState* state = nullptr;
      if (read)
        if (auto found = read->find(mint); found != read->end()) state = &found->second;
      if (!state || !on_curve_read(e, mint, state->curve, state->slot)) left.push_back(mint);
    }
  }
  co_return left;
}

}  // namespace

void hold_position(Engine& e, const std::string& mint, const Position& position) {
  e.trading.positions.put(mint, position);
  e.market_watch.watch(mint);
}

void release_position(Engine& e, const std::string& mint) {
  e.trading.positions.erase(mint);
  e.market_watch.unwatch(mint);
}

void keep_the_rest(Engine& e, const std::string& mint, std::uint64_t held, std::uint64_t sold) {
  Position* p = e.trading.positions.get(mint);
  if (!p) return;
  const double kept = held > 0 ? static_cast<double>(held - sold) / static_cast<double>(held) : 0;
  p->tokens = held - sold;
  p->amount *= kept;
  p->peak_value *= kept;
  p->journaled_peak *= kept;  // the journal keeps the rest's share of its peak as the part's sale confirms
  if (p->value) *p->value *= kept;
  p->partial_taken = true;
}

asio::awaitable<void> register_position(Engine& e, const std::string& mint) {
  const std::string short_mint = text::first6(mint);
  PositionBook& book = e.trading.positions;
  // The cap counts every record, one already filed under this mint included. Buys
  // are serialised by the caller, so no other registration can fill the book while
  // the price is awaited; the monitor only ever makes room.
  if (static_cast<std::int64_t>(book.size()) >= e.settings.MAX_OPEN_POSITIONS) {
    e.log.info("[POS] Max open positions reached (" + std::to_string(e.settings.MAX_OPEN_POSITIONS) +
               ") – not tracking " + short_mint + ".");
    co_return;
  }
  const double now = e.clock.now();
  // Watched before its price is asked for; a mint the stream gave again keeps its journal row.
  const std::optional<Position> held = book.find(mint);
  Position position;
  position.amount = e.settings.BUY_AMOUNT;
  position.created_at = now;
  position.journal_id = held ? held->journal_id : 0;
  position.creator = e.trading.creator_of(mint).value_or("");
  hold_position(e, mint, position);
  // The curve's price at the buy: what the simulated buy paid for a token.
  const std::optional<double> price = co_await entry_price_in_sol(e, mint);
  Position* p = book.get(mint);
  if (!p) co_return;  // already sold, by its time
  // A feed may have priced it meanwhile: its first price is its entry then.
  if (!p->entry_price && price) p->entry_price = price;
  if (p->entry_price && !p->tokens)
    p->tokens = static_cast<std::uint64_t>(std::llround(e.settings.BUY_AMOUNT / *p->entry_price * solana::raw_units_per_token));
  if (!p->journal_id) p->journal_id = journal_dry_position(e, mint, p->entry_price, p->tokens, now);
  if (!p->entry_price)
    e.log.info("[POS] No entry price for " + short_mint + " yet – watched; its first price becomes its entry.");
  write_tracking(e, mint, *p);
  if (price) e.recording.note_trade(RecordedTrade{mint, "buy", false, now, now, *price, ""});
}

asio::awaitable<void> open_live_position(Engine& e, std::string mint, std::int64_t buy_id, std::string signature) {
  const double now = e.clock.now();
  // Journaled and watched at once, at the amount asked, before any price is asked for;
  // what the chain says it cost and brought follows, as soon as the node gives the
  // transaction, and its entry with it.
  Position position;
  position.amount = e.settings.BUY_AMOUNT;
  position.created_at = now;
  position.creator = e.trading.creator_of(mint).value_or("");
  position.buy_signature = signature;
  record_after_the_fact(e.log, "the position of " + mint, [&] {
    position.journal_id = e.journal.confirm_buy_and_open_position(buy_id, std::nullopt, to_lamports(e.settings.BUY_AMOUNT),
                                                                  std::nullopt, now, std::nullopt);
  });
  // Watched whatever the journal said: tokens in the wallet must never go unwatched.
  hold_position(e, mint, position);
  const std::optional<double> price = co_await entry_price_in_sol(e, mint);
  if (Position* p = e.trading.positions.get(mint); p && p->journal_id == position.journal_id) {
    // Its feed may have given it an entry meanwhile (its first price).
    if (!p->entry_price && price) {
      p->entry_price = price;
      if (p->journal_id)
        record_after_the_fact(e.log, "the entry price of " + mint, [&] {
          e.journal.set_entry_price(p->journal_id, e.trading.shown_price(*price), *price);
        });
    }
    write_tracking(e, mint, *p);
  }
  e.tasks.spawn(record_fill(e, position.journal_id, std::move(mint), std::move(signature)));
}

asio::awaitable<void> record_fill(Engine& e, std::int64_t position_id, std::string mint, std::string signature) {
  if (!position_id) co_return;
  std::optional<BuyFill> fill = co_await read_buy_fill(e, signature, mint);
  if (!fill) co_return;
  std::optional<std::string_view> tokens;
  if (fill->tokens_received) tokens = *fill->tokens_received;
  // What it really cost and brought: the entry is what the tokens cost (every fee in it,
  // the token account's rent not: that comes back at the close) over the tokens received.
  std::optional<double> entry;
  if (fill->tokens_received) {
    const double received = std::stod(*fill->tokens_received);
    if (received > 0) entry = to_sol(fill->cost()) / (received / solana::raw_units_per_token);
    if (Position* p = e.trading.positions.get(mint); p && p->journal_id == position_id) {
      p->tokens = std::stoull(*fill->tokens_received);
      p->amount = to_sol(fill->cost());
      if (entry) p->entry_price = entry;
    }
  }
  record_after_the_fact(e.log, "the fill of " + mint, [&] {
    e.journal.record_buy_fill(position_id, fill->cost(), fill->rent, tokens, fill->fee, entry);
  });
}

asio::awaitable<void> check_positions_once(Engine& e) {
  // A copy: records the listener files while the prices are awaited are first seen next pass.
  // A position being sold is left to its sale: pricing it would only take the turn of
  // a position still watched.
  std::vector<PositionBook::Entry> watched = e.trading.positions.snapshot();
  std::erase_if(watched, [&](const PositionBook::Entry& entry) { return e.trading.selling.contains(entry.first); });
  // A position its feed prices is decided on what it last saw (the time limit needs no
  // new price); only the others are priced here.
  const double start = e.clock.now();
  std::vector<std::string> on_curve;
  std::vector<std::string> mints;
  for (const auto& [mint, position] : watched) {
    if (fed(position, start))
      decide(e, mint, start);
    else
      (position.off_curve || !solana::is_valid_public_key_text(mint) ? mints : on_curve).push_back(mint);
  }
  // A token still on its curve is priced by its curve, as the feeds price it: one value,
  // what selling it brings. What the curve no longer prices goes to the price services.
  for (std::string& mint : co_await price_on_curves(e, std::move(on_curve))) mints.push_back(std::move(mint));
  const std::map<std::string, double> prices = co_await price_positions_in_sol(e, mints);
  // Records show prices in USD: SOL's price is kept fresh while anything is held, fed or not.
  if (mints.empty() && !watched.empty()) co_await refresh_sol_price(e);
  const double now = e.clock.now();
  for (const std::string& mint : mints) {
    auto priced = prices.find(mint);
    if (priced == prices.end()) {
      note_unpriced(e, mint);
      decide(e, mint, now);  // on what it last saw: the time limit needs no new price
    } else
      price_and_decide(e, mint, priced->second, now);
  }
  journal_prices(e, watched);
  maybe_write_stats(e);
}

asio::awaitable<void> monitor_positions(Engine& e) {
  for (;;) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kMonitorPause);
    co_await timer.async_wait(asio::use_awaitable);
    try {
      co_await check_positions_once(e);
    } catch (const std::exception& ex) {
      if (is_cancellation(ex)) throw;
      // The price and the sale let no error out; should one slip through anyway,
      // the positions must still be watched at the next pass.
      e.log.error(std::string("[POS] Monitor pass failed: ") + ex.what());
    }
  }
}

}  // namespace krv
