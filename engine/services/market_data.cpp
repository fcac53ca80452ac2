#include "engine/services/market_data.h"

#include <boost/asio/use_awaitable.hpp>

#include "engine/trade/engine.h"
#include "engine/text/json_values.h"
#include "engine/base/log.h"
#include "engine/net/http_client.h"
#include "engine/net/url.h"

namespace krv {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr auto kTimeout = std::chrono::seconds(5);

bool names_mint(const json& pair, const char* side, const std::string& mint) {
  auto token = pair.find(side);
  if (token == pair.end() || !token->is_object()) return false;
  auto address = token->find("address");
  return address != token->end() && address->is_string() && address->get_ref<const std::string&>() == mint;
}

asio::awaitable<DexAnswer> request_pairs(Engine& e, std::vector<std::string> mints) {
  std::string url = e.settings.endpoints.dexscreener_tokens;
  for (std::size_t i = 0; i < mints.size(); ++i) {
    if (i > 0) url += ',';
    url += net::percent_encode(mints[i]);
  }
  try {
    auto response = co_await e.http->get(std::move(url), kTimeout);
    co_return read_dex_answer(response.status, response.body);
  } catch (const boost::system::system_error& ex) {
    if (ex.code() == asio::error::operation_aborted) throw;
    co_return DexAnswer{ex.what(), nullptr};
  } catch (const std::exception& ex) {
    co_return DexAnswer{ex.what(), nullptr};
  }
}

}  // namespace

DexAnswer read_dex_answer(int status, const std::string& body) {
  if (status != 200) return {};
  json data;
  try {
    data = json::parse(body);
  } catch (const std::exception& e) {
    return {e.what(), nullptr};
  }
  if (!data.is_object()) return {"the answer is not a JSON object", nullptr};
  auto it = data.find("pairs");
  if (it == data.end() || !is_truthy(*it)) return {};
  if (!it->is_array()) return {"pairs is not a list", nullptr};
  for (const auto& pair : *it)
    if (!pair.is_object()) return {"a pair is not an object", nullptr};
  return {std::nullopt, std::move(*it)};
}

std::optional<json> select_pair(const json& pairs, const std::string& mint) {
  std::vector<const json*> own;
  for (const auto& pair : pairs)
    if (pair.is_object() && (names_mint(pair, "baseToken", mint) || names_mint(pair, "quoteToken", mint)))
      own.push_back(&pair);
  if (own.empty()) return std::nullopt;
  // Every key is read before any comparison; a lone pair's key is never compared.
  std::vector<const json*> liquidity;
  for (const json* pair : own) liquidity.push_back(&object_member(*pair, "liquidity", "liquidity"));
  if (own.size() == 1) return *own.front();
  std::size_t best = 0;
  double best_key = 0;
  for (std::size_t i = 0; i < own.size(); ++i) {
    double key = to_double(value_member(*liquidity[i], "usd"), "liquidity.usd");
    // Strictly greater: the first of equals wins, as a stable sort would give.
    if (i == 0 || key > best_key) {
      best = i;
      best_key = key;
    }
  }
  return *own[best];
}

double read_price(const std::string& body, const std::string& mint) {
  json data = json::parse(body);
  if (!data.is_object()) throw std::invalid_argument("the answer is not a JSON object");
  auto wrapped = data.find("data");
  if (wrapped != data.end() && wrapped->is_object() && wrapped->contains("price"))
    return to_double((*wrapped)["price"], "price");
  auto own = data.find(mint);
  if (own == data.end()) throw std::invalid_argument("no price in the answer");
  if (!own->is_object() || !own->contains("usdPrice")) throw std::invalid_argument("no usdPrice in the answer");
  return to_double((*own)["usdPrice"], "usdPrice");
}

DexBatcher& dex_batcher(Engine& e) {
  if (!e.dex) {
    e.dex = std::make_unique<DexBatcher>(
        e.executor, [&e](std::vector<std::string> mints) { return request_pairs(e, std::move(mints)); },
        [&e](asio::awaitable<void> task) { e.tasks.spawn(std::move(task)); }, DexBatcher::default_limiter());
  }
  return *e.dex;
}

asio::awaitable<std::optional<json>> fetch_dex_data(Engine& e, const std::string& mint) {
  auto answer = co_await dex_batcher(e).lookup(mint);
  std::string failure;
  if (answer->failure) {
    failure = *answer->failure;
  } else if (answer->pairs.is_null()) {
    co_return std::nullopt;
  } else {
    try {
      co_return select_pair(answer->pairs, mint);
    } catch (const std::exception& ex) {
      failure = ex.what();
    }
  }
  e.log.warning("[DEX] Error fetching DexScreener for " + mint + ": " + failure);
  co_return std::nullopt;
}

asio::awaitable<std::optional<double>> get_price(Engine& e, const std::string& mint) {
  net::HttpRequest request;
  request.url = e.settings.endpoints.jupiter_price + net::percent_encode(mint);
  request.timeout = kTimeout;
  if (!e.settings.jupiter_api_key.empty()) request.headers.emplace_back("x-api-key", e.settings.jupiter_api_key);
  std::string failure;
  try {
    // Only the body counts: an error status with a price in its body still gives the price.
    auto response = co_await e.http->send(std::move(request));
    co_return read_price(response.body, mint);
  } catch (const boost::system::system_error& ex) {
    if (ex.code() == asio::error::operation_aborted) throw;
    failure = ex.what();
  } catch (const std::exception& ex) {
    failure = ex.what();
  }
  e.log.warning("[PRICE] Failed to fetch price for " + mint + ": " + failure);
  co_return std::nullopt;
}

}  // namespace krv
