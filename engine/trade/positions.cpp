#include "engine/trade/positions.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <string_view>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/base/tasks.h"
#include "engine/services/notices.h"
#include "engine/text/format.h"
#include "engine/trade/engine.h"
#include "engine/trade/failures.h"
#include "engine/trade/fills.h"
#include "engine/trade/journal.h"
#include "engine/trade/market.h"
#include "engine/trade/sell.h"
#include "engine/trade/trading_state.h"

namespace krv {

namespace asio = boost::asio;

namespace {

constexpr auto kMonitorPause = std::chrono::seconds(8);
constexpr double kUnpricedReport = 60.0;  // seconds without a price before it is reported

void maybe_write_stats(Engine& e) {
  if (auto line = e.trading.stats_line_if_due(e.clock.now())) e.log.info(*line);
}

void write_tracking(Engine& e, const std::string& mint, const Position& p) {
  const std::string entry = p.entry_price ? "entry " + text::fixed(*p.entry_price, 8) : "no entry price yet";
  e.log.info("[POS] Tracking position " + text::first6(mint) + " | " + entry + " | amount " +
             text::repr_double(p.amount) + " SOL");
}

// A dry-run buy goes from intent to confirmed at once; its position is kept, like a live one.
std::int64_t journal_dry_position(Engine& e, const std::string& mint, double price, double now) {
  std::int64_t id = 0;
  if (e.journal.has_open_position(mint)) return id;  // held once, whatever the stream gives
  record_after_the_fact(e.log, "the dry-run position of " + mint, [&] {
    const std::int64_t buy = e.journal.record_buy_intent(mint, to_lamports(e.settings.BUY_AMOUNT), now);
    id = e.journal.confirm_buy_and_open_position(buy, price, to_lamports(e.settings.BUY_AMOUNT), std::nullopt, now);
  });
  return id;
}

// The first price found for a position bought without one becomes its entry.
void set_missing_entry(Engine& e, const std::string& mint, Position& position, double price) {
  position.entry_price = price;
  if (position.journal_id)
    record_after_the_fact(e.log, "the entry price of " + mint,
                          [&] { e.journal.set_entry_price(position.journal_id, price); });
  e.log.info("[POS] Entry price for " + text::first6(mint) + " found: " + text::fixed(price, 8));
}

// A position that neither price service priced: after a minute without a price it
// is reported once (a record and a notice), until a price comes again.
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

// Keeps the price's time; false when the position is gone or had no entry until now
// (that price is its entry, so nothing can trigger on it).
bool note_priced(Engine& e, const std::string& mint, double price) {
  Position* position = e.trading.positions.get(mint);
  if (!position) return false;
  position->priced_at = e.clock.now();
  position->last_price = price;
  position->told_unpriced = false;
  if (position->entry_price) return true;
  set_missing_entry(e, mint, *position, price);
  return false;
}

// What this pass read, for readers of the journal; the exits do not depend on it.
void journal_prices(Engine& e, const std::vector<PositionBook::Entry>& watched,
                    const std::map<std::string, double>& prices) {
  std::vector<PositionPrice> rows;
  for (const auto& [mint, position] : watched) {
    auto priced = prices.find(mint);
    if (priced != prices.end() && position.journal_id) rows.push_back({position.journal_id, priced->second});
  }
  record_after_the_fact(e.log, "this pass's prices", [&] { e.journal.record_prices(rows, e.clock.now()); });
}

// A live sale runs as its own task, so the pass goes on and every other position is
// checked on time while a ladder retries; one sale a mint at a time. A dry-run sale
// never waits and runs here.
asio::awaitable<void> start_sale(Engine& e, const std::string& mint, const char* reason, double price) {
  if (e.trading.selling.contains(mint)) co_return;  // its sale is under way
  // Counts the trigger, whatever the sale's outcome.
  e.trading.count_exit(reason);
  if (e.settings.DRY_RUN) {
    co_await execute_sell(e, mint, reason, price);
    co_return;
  }
  start_sale_task(e, mint, reason, price);
}

}  // namespace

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
  std::optional<double> price = co_await get_price(e, mint);
  if (!price) {
    e.log.info("[POS] No entry price for " + short_mint + " – not tracking position.");
    co_return;
  }
  const double now = e.clock.now();
  // A mint the stream gave again keeps its journal row.
  const std::optional<Position> held = book.find(mint);
  const std::int64_t journal_id = held ? held->journal_id : journal_dry_position(e, mint, *price, now);
  const Position position{*price, e.settings.BUY_AMOUNT, now, journal_id};
  book.put(mint, position);
  write_tracking(e, mint, position);
}

asio::awaitable<void> open_live_position(Engine& e, std::string mint, std::int64_t buy_id, std::string signature) {
  std::optional<double> price = co_await get_price(e, mint);
  const double now = e.clock.now();
  // Journaled and watched at once, at the amount asked; what the chain says it cost
  // and brought follows, as soon as the node gives the transaction.
  Position position{price, e.settings.BUY_AMOUNT, now, 0};
  record_after_the_fact(e.log, "the position of " + mint, [&] {
    position.journal_id =
        e.journal.confirm_buy_and_open_position(buy_id, price, to_lamports(e.settings.BUY_AMOUNT), std::nullopt, now);
  });
  // Watched whatever the journal said: tokens in the wallet must never go unwatched.
  e.trading.positions.put(mint, position);
  write_tracking(e, mint, position);
  e.tasks.spawn(record_fill(e, position.journal_id, std::move(mint), std::move(signature)));
}

asio::awaitable<void> record_fill(Engine& e, std::int64_t position_id, std::string mint, std::string signature) {
  if (!position_id) co_return;
  std::optional<BuyFill> fill = co_await read_buy_fill(e, signature, mint);
  if (!fill) co_return;
  std::optional<std::string_view> tokens;
  if (fill->tokens_received) tokens = *fill->tokens_received;
  record_after_the_fact(e.log, "the fill of " + mint,
                        [&] { e.journal.record_buy_fill(position_id, fill->sol_spent, tokens, fill->fee); });
}

asio::awaitable<void> check_positions_once(Engine& e) {
  // A copy: records the listener files while the prices are awaited are first seen next pass.
  // A position being sold is left to its sale: pricing it would only take the turn of
  // a position still watched.
  std::vector<PositionBook::Entry> watched = e.trading.positions.snapshot();
  std::erase_if(watched, [&](const PositionBook::Entry& entry) { return e.trading.selling.contains(entry.first); });
  std::vector<std::string> mints;
  for (const auto& [mint, position] : watched) mints.push_back(mint);
  const std::map<std::string, double> prices = co_await price_positions(e, mints);
  journal_prices(e, watched, prices);

  for (const auto& [mint, position] : watched) {
    auto priced = prices.find(mint);
    if (priced == prices.end()) {
      note_unpriced(e, mint);
      continue;
    }
    const double price = priced->second;
    if (!note_priced(e, mint, price)) continue;  // sold meanwhile, or its entry just found
    switch (exit_trigger(*position.entry_price, price, e.settings.TP, e.settings.SL)) {
      case ExitTrigger::TakeProfit: co_await start_sale(e, mint, "TP", price); break;
      case ExitTrigger::StopLoss: co_await start_sale(e, mint, "SL", price); break;
      case ExitTrigger::None: break;
    }
  }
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
