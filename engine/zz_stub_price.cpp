// TEMPORARY link stub until the assessment branch lands; delete on merge.
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/market_data.h"
#include "engine/net/http_client.h"

namespace krv {

boost::asio::awaitable<std::optional<double>> get_price(Engine& e, const std::string& mint) {
  try {
    auto r = co_await e.http->get(e.settings.endpoints.jupiter_price + mint, std::chrono::seconds(5));
    if (r.status != 200) co_return std::nullopt;
    auto j = nlohmann::json::parse(r.body);
    co_return j.at(mint).at("usdPrice").get<double>();
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace krv
