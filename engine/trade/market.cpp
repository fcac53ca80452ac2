#include "engine/trade/market.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "engine/base/log.h"
#include "engine/base/tasks.h"
#include "engine/services/dexscreener.h"
#include "engine/services/jupiter.h"
#include "engine/text/format.h"
#include "engine/text/json_values.h"
#include "engine/trade/engine.h"
#include "engine/trade/failures.h"
#include "engine/trade/trading_state.h"

namespace krv {

namespace asio = boost::asio;

asio::awaitable<std::optional<nlohmann::json>> fetch_dex_data(Engine& e, const std::string& mint) {
  auto pair =
      co_await or_warning(e.log, "[DEX] Error fetching DexScreener for " + mint + ": ", e.dex.most_liquid_pair(mint));
  if (pair && pair->is_null()) co_return std::nullopt;
  co_return pair;
}

asio::awaitable<std::optional<double>> get_price(Engine& e, const std::string& mint) {
  co_return co_await or_warning(e.log, "[PRICE] Failed to fetch price for " + mint + ": ", e.jupiter.price(mint));
}

std::optional<double> pair_price_usd(const nlohmann::json& pair) {
  if (!pair.is_object()) return std::nullopt;
  auto it = pair.find("priceUsd");
  if (it == pair.end()) return std::nullopt;
  try {
    return to_price(*it, "priceUsd");
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

namespace {

// The pair's price, or nothing: a fallback that fails is as good as no answer, and
// the monitor says so when a position goes a minute without any price.
asio::awaitable<std::optional<double>> dex_price(Engine& e, std::string mint) {
  try {
    co_return pair_price_usd(co_await e.dex.most_liquid_pair(mint));
  } catch (const std::exception& ex) {
    if (is_cancellation(ex)) throw;
  }
  co_return std::nullopt;
}

}  // namespace

namespace {

// A price that is no price is said once a position and reason, not at every pass.
void note_unusable_prices(Engine& e, const PriceBatch& batch) {
  for (const auto& [mint, reason] : batch.unusable) {
    Position* position = e.trading.positions.get(mint);
    if (!position || position->told_unusable_price == reason) continue;
    position->told_unusable_price = reason;
    e.log.warning("[PRICE] Unusable Jupiter price for " + mint + ": " + text::excerpt(reason) +
                  " – asking DexScreener");
  }
  for (const auto& [mint, price] : batch.prices)
    if (Position* position = e.trading.positions.get(mint)) position->told_unusable_price.clear();
}

}  // namespace

asio::awaitable<std::map<std::string, double>> price_positions(Engine& e, std::vector<std::string> mints) {
  std::map<std::string, double> found;
  if (mints.empty()) co_return found;
  if (auto batch = co_await or_warning(e.log, "[PRICE] Failed to fetch prices: ", e.jupiter.prices(mints))) {
    note_unusable_prices(e, *batch);
    found = std::move(batch->prices);
  }

  std::vector<std::string> missing;
  for (const std::string& mint : mints)
    if (!found.contains(mint)) missing.push_back(mint);
  if (missing.empty()) co_return found;

  // Asked side by side, so that the batcher carries them in one request.
  const auto executor = co_await asio::this_coro::executor;
  using Lookup = decltype(asio::co_spawn(executor, dex_price(e, missing.front()), asio::deferred));
  std::vector<Lookup> lookups;
  for (const std::string& mint : missing) lookups.push_back(asio::co_spawn(executor, dex_price(e, mint), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(lookups));
  auto [order, errors, prices] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);  // only a cancellation gets out of a look-up
    if (prices[i]) found.emplace(missing[i], *prices[i]);
  }
  co_return found;
}

}  // namespace krv
