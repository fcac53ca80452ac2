#include "engine/trade/positions.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "engine/base/clock.h"
#include "engine/trade/engine.h"
#include "engine/base/log.h"
#include "engine/base/tasks.h"
#include "engine/services/market_data.h"
#include "engine/trade/sell.h"
#include "engine/text/format.h"

namespace krv {

namespace asio = boost::asio;
using text::printf;

namespace {

constexpr auto kMonitorPause = std::chrono::seconds(8);
constexpr double kStatsInterval = 60.0;

void maybe_write_stats(Engine& e) {
  const double now = e.clock.now();
  if (!(now - e.LAST_STATS_PRINT > kStatsInterval)) return;
  e.LAST_STATS_PRINT = now;
  const SessionStats& s = e.stats;
  e.log.info(printf("[STATS] Seen=%lld | DexOK=%lld | Passed=%lld | DRY_BUYS=%lld | LIVE_BUYS=%lld | TP_Exits=%lld | "
                    "SL_Exits=%lld | OpenPos=%zu",
                    static_cast<long long>(s.tokens_seen), static_cast<long long>(s.tokens_with_dex_data),
                    static_cast<long long>(s.tokens_passed_filters), static_cast<long long>(s.dry_run_buys),
                    static_cast<long long>(s.live_buys), static_cast<long long>(s.simulated_exits_tp),
                    static_cast<long long>(s.simulated_exits_sl), e.positions.size()));
}

}  // namespace

asio::awaitable<void> register_position(Engine& e, const std::string& mint) {
  const std::string short_mint = text::first6(mint);
  // The cap counts every record, one already filed under this mint included. Buys
  // are serialised by the caller, so no other registration can fill the book while
  // the price is awaited; the monitor only ever makes room.
  if (static_cast<std::int64_t>(e.positions.size()) >= e.settings.MAX_OPEN_POSITIONS) {
    e.log.info("[POS] Max open positions reached (" + std::to_string(e.settings.MAX_OPEN_POSITIONS) +
               ") – not tracking " + short_mint + ".");
    co_return;
  }
  std::optional<double> price = co_await get_price(e, mint);
  if (!price) {
    e.log.info("[POS] No entry price for " + short_mint + " – not tracking position.");
    co_return;
  }
  e.positions.put(mint, Position{*price, e.settings.BUY_AMOUNT, e.clock.now()});
  e.log.info("[POS] Tracking position " + short_mint + " | entry " + text::fixed(*price, 8) + " | amount " +
             text::repr_double(e.settings.BUY_AMOUNT) + " SOL");
}

asio::awaitable<void> check_positions_once(Engine& e) {
  if (!e.positions.empty()) {
    // A copy: records the listener files while a sale waits are first seen next pass.
    for (const auto& [mint, position] : e.positions.snapshot()) {
      std::optional<double> price = co_await get_price(e, mint);
      if (!price) continue;
      const double entry = position.entry_price;
      if (*price >= entry * (1 + e.settings.TP / 100)) {
        e.stats.simulated_exits_tp++;  // counts the trigger, whatever the sale's outcome
        co_await execute_sell(e, mint, "TP", *price);
      } else if (*price <= entry * (1 - e.settings.SL / 100)) {
        e.stats.simulated_exits_sl++;
        co_await execute_sell(e, mint, "SL", *price);
      }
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
