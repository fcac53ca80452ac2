#include "engine/services/dexscreener.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "engine/net/http_client.h"
#include "engine/net/url.h"
#include "engine/services/service_error.h"
#include "engine/text/json_values.h"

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

}  // namespace

DexScreener::DexScreener(asio::any_io_executor executor, net::HttpClient& http, std::string tokens_url,
                         DexBatcher::Spawn spawn)
    : http_(http),
      tokens_url_(std::move(tokens_url)),
      batcher_(std::make_unique<DexBatcher>(
          executor, [this](std::vector<std::string> mints) { return request_pairs(std::move(mints)); },
          std::move(spawn), DexBatcher::default_limiter())) {}

DexScreener::~DexScreener() = default;

// One request carries many look-ups, so its failure is an answer shared by all of
// them rather than an exception; only cancellation leaves.
asio::awaitable<DexAnswer> DexScreener::request_pairs(std::vector<std::string> mints) {
  std::string url = tokens_url_;
  for (std::size_t i = 0; i < mints.size(); ++i) {
    if (i > 0) url += ',';
    url += net::percent_encode(mints[i]);
  }
  try {
    auto response = co_await http_.get(std::move(url), kTimeout);
    co_return read_dex_answer(response.status, response.body);
  } catch (const boost::system::system_error& ex) {
    if (ex.code() == asio::error::operation_aborted) throw;
    co_return DexAnswer{ex.what(), nullptr};
  } catch (const std::exception& ex) {
    co_return DexAnswer{ex.what(), nullptr};
  }
}

asio::awaitable<json> DexScreener::most_liquid_pair(const std::string& mint) {
  auto answer = co_await batcher_->lookup(mint);
  if (answer->failure) throw ServiceError(*answer->failure);
  if (answer->pairs.is_null()) co_return nullptr;
  try {
    auto pair = select_pair(answer->pairs, mint);
    co_return pair ? std::move(*pair) : json(nullptr);
  } catch (const std::exception& ex) {
    throw ServiceError(ex.what());
  }
}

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
    double key = to_market_value(value_member(*liquidity[i], "usd"), "liquidity.usd");
    // Strictly greater: the first of equals wins, as a stable sort would give.
    if (i == 0 || key > best_key) {
      best = i;
      best_key = key;
    }
  }
  return *own[best];
}

}  // namespace krv
