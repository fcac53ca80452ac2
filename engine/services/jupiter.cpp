#include "engine/services/jupiter.h"

#include <cmath>

#include "engine/net/http_client.h"
#include "engine/net/url.h"
#include "engine/services/service_error.h"
#include "engine/solana/base58.h"
#include "engine/solana/base64.h"
#include "engine/solana/rpc_client.h"
#include "engine/solana/transaction.h"
#include "engine/text/format.h"
#include "engine/text/json_values.h"

namespace krv {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr auto kPriceTimeout = std::chrono::seconds(5);
constexpr auto kQuoteTimeout = std::chrono::seconds(5);
constexpr auto kSwapTimeout = std::chrono::seconds(10);

json parse_reply(const std::string& body, const char* what) {
  auto value = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) throw ServiceError(std::string(what) + " reply is not JSON");
  return value;
}

}  // namespace

Jupiter::Jupiter(net::HttpClient& http, std::string price_url, std::string swap_url, std::string api_key,
                 RateLimiter limiter)
    : http_(http),
      price_url_(std::move(price_url)),
      swap_url_(std::move(swap_url)),
      api_key_(std::move(api_key)),
      pace_(std::move(limiter)) {}

asio::awaitable<double> Jupiter::price(const std::string& mint) {
  co_await pace_.turn();
  net::HttpRequest request;
  request.url = price_url_ + net::percent_encode(mint);
  request.timeout = kPriceTimeout;
  if (!api_key_.empty()) request.headers.emplace_back("x-api-key", api_key_);
  // Only the body counts: an error status with a price in its body still gives the price.
  auto response = co_await http_.send(std::move(request));
  co_return read_price(response.body, mint);
}

asio::awaitable<PriceBatch> Jupiter::prices(std::vector<std::string> mints) {
  PriceBatch found;
  for (std::size_t first = 0; first < mints.size(); first += kMaxIdsPerRequest) {
    const std::vector<std::string> chunk(mints.begin() + static_cast<std::ptrdiff_t>(first),
                                         mints.begin() + static_cast<std::ptrdiff_t>(
                                                             std::min(mints.size(), first + kMaxIdsPerRequest)));
    std::string ids;
    for (const std::string& mint : chunk) ids += (ids.empty() ? "" : ",") + net::percent_encode(mint);
    // Ahead of quotes and swaps: every position's exit waits for these prices.
    co_await pace_.turn(Pace::Priority::urgent);
    net::HttpRequest request;
    request.url = price_url_ + ids;
    request.timeout = kPriceTimeout;
    if (!api_key_.empty()) request.headers.emplace_back("x-api-key", api_key_);
    net::HttpResponse response = co_await http_.send(std::move(request));
    PriceBatch read = read_prices(response.body, chunk);
    found.prices.merge(read.prices);
    found.unusable.merge(read.unusable);
  }
  co_return found;
}

asio::awaitable<json> Jupiter::quote(const std::string& input_mint, const std::string& output_mint,
                                     std::uint64_t amount, std::int64_t slippage_bps) {
  co_await pace_.turn();
  net::HttpRequest request;
  request.url = swap_url_ + "/quote?inputMint=" + net::percent_encode(input_mint) +
                "&outputMint=" + net::percent_encode(output_mint) + "&amount=" + std::to_string(amount) +
                "&slippageBps=" + std::to_string(slippage_bps);
  request.timeout = kQuoteTimeout;
  // A redirect to another host must not carry the key along.
  request.max_redirects = 0;
  if (!api_key_.empty()) request.headers.emplace_back("x-api-key", api_key_);
  net::HttpResponse response = co_await http_.send(std::move(request));
  if (response.status != 200) throw ServiceError("Quote failed: " + text::excerpt(response.body));
  co_return parse_reply(response.body, "Quote");
}

asio::awaitable<Swap> Jupiter::swap(const json& quote, const std::string& owner, std::int64_t priority_fee_lamports,
                                    std::optional<std::uint64_t> jito_tip_lamports) {
  nlohmann::ordered_json body;
  body["quoteResponse"] = quote;
  body["userPublicKey"] = owner;
  body["wrapAndUnwrapSol"] = true;
  if (jito_tip_lamports)
    body["prioritizationFeeLamports"] = {{"jitoTipLamports", *jito_tip_lamports}};
  else
    body["prioritizationFeeLamports"] = priority_fee_lamports;
  // Before new quotes: a sale that has its quote finishes before the next one starts,
  // so that quotes do not go stale waiting behind one another.
  co_await pace_.turn(Pace::Priority::soon);
  net::HttpRequest request;
  request.method = "POST";
  request.url = swap_url_ + "/swap";
  request.timeout = kSwapTimeout;
  request.max_redirects = 0;
  request.body = body.dump();
  request.content_type = "application/json";
  if (!api_key_.empty()) request.headers.emplace_back("x-api-key", api_key_);
  net::HttpResponse response = co_await http_.send(std::move(request));
  if (response.status != 200) throw ServiceError("Swap build failed: " + text::excerpt(response.body));
  json reply = parse_reply(response.body, "Swap");
  if (!reply.is_object() || !reply.contains("swapTransaction") || !reply["swapTransaction"].is_string())
    throw ServiceError("Swap reply has no swapTransaction");
  Swap out{read_swap_transaction(reply["swapTransaction"].get<std::string>()), std::nullopt};
  if (auto height = reply.find("lastValidBlockHeight"); height != reply.end() && height->is_number_unsigned())
    out.last_valid_block_height = height->get<std::uint64_t>();
  co_return out;
}

double read_price(const std::string& body, const std::string& mint) {
  json data = json::parse(body);
  if (!data.is_object()) throw std::invalid_argument("the answer is not a JSON object");
  auto wrapped = data.find("data");
  if (wrapped != data.end() && wrapped->is_object() && wrapped->contains("price"))
    return to_price((*wrapped)["price"], "price");
  auto own = data.find(mint);
  if (own == data.end()) throw std::invalid_argument("no price in the answer");
  if (!own->is_object() || !own->contains("usdPrice")) throw std::invalid_argument("no usdPrice in the answer");
  return to_price((*own)["usdPrice"], "usdPrice");
}

PriceBatch read_prices(const std::string& body, const std::vector<std::string>& mints) {
  json data = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!data.is_object()) throw ServiceError("price reply is not a JSON object");
  PriceBatch found;
  for (const std::string& mint : mints) {
    auto own = data.find(mint);
    if (own == data.end() || !own->is_object() || !own->contains("usdPrice")) continue;
    try {
      found.prices.emplace(mint, to_price((*own)["usdPrice"], "usdPrice"));
    } catch (const std::invalid_argument& ex) {
      // a price that cannot be used is no price: the mint is looked up elsewhere
      found.unusable.emplace(mint, ex.what());
    }
  }
  return found;
}

solana::Transaction read_swap_transaction(const std::string& text) {
  std::string base64_failure;
  try {
    return solana::Transaction::parse(solana::base64_decode(text));
  } catch (const std::invalid_argument& ex) {
    base64_failure = ex.what();
  }
  try {
    return solana::Transaction::parse(solana::base58_decode(text));
  } catch (const std::invalid_argument&) {
  }
  throw ServiceError("swapTransaction is not a transaction: " + base64_failure);
}

QuoteTerms read_quote_terms(const json& quote) {
  QuoteTerms terms;
  if (!quote.is_object()) return terms;
  auto text = [&](const char* key) {
    auto it = quote.find(key);
    return it != quote.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto amount = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = quote.find(key);
    if (it == quote.end()) return std::nullopt;
    try {
      return solana::raw_amount(*it);
    } catch (const std::invalid_argument&) {
      return std::nullopt;
    }
  };
  terms.input_mint = text("inputMint");
  terms.output_mint = text("outputMint");
  terms.in_amount = amount("inAmount");
  terms.out_amount = amount("outAmount");
  terms.other_amount_threshold = amount("otherAmountThreshold");
  if (auto it = quote.find("slippageBps"); it != quote.end() && it->is_number_integer())
    terms.slippage_bps = it->get<std::int64_t>();
  terms.swap_mode = text("swapMode");
  return terms;
}

}  // namespace krv
