#include "engine/trade/assessment.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "engine/services/chain.h"
#include "engine/trade/engine.h"
#include "engine/base/log.h"
#include "engine/base/settings.h"
#include "engine/text/format.h"

namespace krv {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> wait_seconds(Engine& e, double seconds) {
  asio::steady_timer timer(e.executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::optional<TokenRisk>> get_risk_with_retries(Engine& e, const std::string& mint) {
  const EngineProfile& p = *e.ENGINE;
  // Only the waits count toward the limit, never the time the look-ups take.
  double waited = 0.0;
  double first = std::max(0.3, p.dex_initial_delay - p.early_entry_boost);
  co_await wait_seconds(e, first);
  waited += first;
  auto risk = co_await build_risk_model(e, mint);
  for (std::size_t i = 0; !risk && i < p.dex_retry_schedule.size(); ++i) {
    double delay = p.dex_retry_schedule[i];
    if (waited + delay > p.dex_max_wait) break;
    co_await wait_seconds(e, delay);
    waited += delay;
    risk = co_await build_risk_model(e, mint);
  }
  if (!risk) {
    e.log.info(text::printf("[DEX] No data for %s even after %.1fs total wait – skipping.", text::first6(mint).c_str(),
                            waited));
    co_return std::nullopt;
  }
  if (co_await check_freeze_authority(e, mint)) {
    e.log.warning("[RISK] " + text::first6(mint) + " Rejected: Freeze Authority Enabled");
    risk->confidence = 0;
    risk->reason += " | FREEZE_AUTH_DETECTED";
  }
  co_return risk;
}

}  // namespace krv
