#include "engine/trade/market.h"

#include "engine/services/dexscreener.h"
#include "engine/services/jupiter.h"
#include "engine/trade/engine.h"
#include "engine/trade/failures.h"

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

}  // namespace krv
