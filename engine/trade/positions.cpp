#include "engine/trade/positions.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/base/tasks.h"
#include "engine/text/format.h"
#include "engine/trade/engine.h"
#include "engine/trade/market.h"
#include "engine/trade/sell.h"
#include "engine/trade/trading_state.h"

namespace krv {

namespace asio = boost::asio;

namespace {

constexpr auto kMonitorPause = std::chrono::seconds(8);

void maybe_write_stats(Engine& e) {
  if (auto line = e.trading.stats_line_if_due(e.clock.now())) e.log.info(*line);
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
  book.put(mint, Position{*price, e.settings.BUY_AMOUNT, e.clock.now()});
  e.log.info("[POS] Tracking position " + short_mint + " | entry " + text::fixed(*price, 8) + " | amount " +
             text::repr_double(e.settings.BUY_AMOUNT) + " SOL");
}

asio::awaitable<void> check_positions_once(Engine& e) {
  // A copy: records the listener files while a sale waits are first seen next pass.
  for (const auto& [mint, position] : e.trading.positions.snapshot()) {
    std::optional<double> price = co_await get_price(e, mint);
    if (!price) continue;
    switch (exit_trigger(position.entry_price, *price, e.settings.TP, e.settings.SL)) {
      case ExitTrigger::TakeProfit:
        e.trading.stats.simulated_exits_tp++;  // counts the trigger, whatever the sale's outcome
        co_await execute_sell(e, mint, "TP", *price);
        break;
      case ExitTrigger::StopLoss:
        e.trading.stats.simulated_exits_sl++;
        co_await execute_sell(e, mint, "SL", *price);
        break;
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
