#include "engine/trade/assessment.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/base/settings.h"
#include "engine/services/chain.h"
#include "engine/text/format.h"
#include "engine/trade/engine.h"
#include "engine/trade/recording.h"
#include "engine/trade/failures.h"

namespace krv {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> wait_seconds(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::use_awaitable);
}

// Never bought, whatever the minimum confidence: the filters skip a freeze authority.
void reject_for_freeze(TokenRisk& risk, const char* why) {
  risk.confidence = 0;
  risk.freeze_authority = true;
  risk.reason += std::string(" | ") + why;
}

}  // namespace

std::vector<double> dex_lookup_waits(const EngineProfile& p) {
  // Only the waits count toward the limit, never the time the look-ups take.
  std::vector<double> waits{std::max(0.3, p.dex_initial_delay - p.early_entry_boost)};
  double waited = waits.front();
  for (double delay : p.dex_retry_schedule) {
    if (waited + delay > p.dex_max_wait) break;
    waits.push_back(delay);
    waited += delay;
  }
  return waits;
}

asio::awaitable<std::optional<TokenRisk>> get_risk_with_retries(Engine& e, const std::string& mint) {
  double waited = 0.0;
  std::optional<TokenRisk> risk;
  for (double delay : dex_lookup_waits(*e.ENGINE)) {
    co_await wait_seconds(delay);
    waited += delay;
    risk = co_await build_risk_model(e, mint);
    if (risk) break;
  }
  if (!risk) {
    e.log.info(text::printf("[DEX] No data for %s even after %.1fs total wait – skipping.", text::first6(mint).c_str(),
                            waited));
    co_return std::nullopt;
  }
  switch (co_await check_freeze_authority(e, mint)) {
    case FreezeCheck::None:
      break;
    case FreezeCheck::Authority:
      e.log.warning("[RISK] " + text::first6(mint) + " Rejected: Freeze Authority Enabled");
      reject_for_freeze(*risk, "FREEZE_AUTH_DETECTED");
      break;
    case FreezeCheck::Unreadable:
      e.log.warning("[RISK] " + text::first6(mint) + " Rejected: the freeze authority could not be read");
      reject_for_freeze(*risk, "FREEZE_AUTH_UNREAD");
      break;
  }
  co_return risk;
}

asio::awaitable<FreezeCheck> check_freeze_authority(Engine& e, const std::string& mint) {
  const std::vector<double> waits = dex_lookup_waits(*e.ENGINE);
  for (std::size_t attempt = 0; attempt <= waits.size(); ++attempt) {
    if (attempt > 0) co_await wait_seconds(waits[attempt - 1]);
    auto read = co_await or_warning(e.log, "[RUG-CHECK] Failed to check freeze auth for " + mint + ": ",
                                    read_freeze_authority(e.client, mint));
    if (!read) continue;
    nlohmann::ordered_json seen;
    seen["found"] = read->account_found;
    seen["authority"] = read->authority ? nlohmann::ordered_json(*read->authority) : nlohmann::ordered_json();
    e.recording.note("freeze", mint, seen.dump(), e.clock.now());
    if (!read->account_found) {
      e.log.info("[RUG-CHECK] No mint account for " + text::first6(mint) + " at confirmed yet");
      continue;
    }
    if (!read->authority) co_return FreezeCheck::None;
    e.log.warning("[RUG-CHECK] ⚠️ Freeze Authority DETECTED for " + text::first6(mint) + "! (Auth: " + *read->authority +
                  ")");
    co_return FreezeCheck::Authority;
  }
  co_return FreezeCheck::Unreadable;
}

}  // namespace krv
