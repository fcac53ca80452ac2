#include "engine/services/trade_service.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/net/http_client.h"
#include "engine/services/service_error.h"
#include "engine/solana/transaction.h"

namespace krv {

namespace asio = boost::asio;

namespace {

constexpr auto kTradeTimeout = std::chrono::seconds(10);

// An error body is shown only when it is short readable text; the bytes of a
// transaction or a page of HTML would only clutter the record.
std::string describe_status(int status, const std::string& body) {
  std::string out = "trade service answered status " + std::to_string(status);
  bool readable = !body.empty() && body.size() <= 300;
  for (unsigned char c : body) readable = readable && (c >= 0x20 || c == '\t');
  if (readable) out += ": " + body;
  return out;
}

// A percentage as the body carries it: a whole one as an integer (15, not 15.0).
nlohmann::ordered_json percent_number(double percent) {
  if (percent == std::floor(percent) && std::abs(percent) < 1e15) return static_cast<std::int64_t>(percent);
  return percent;
}

}  // namespace

TradeService::TradeService(net::HttpClient& http, std::string base_url, double priority_fee_sol)
    : http_(http), base_url_(std::move(base_url)), priority_fee_sol_(priority_fee_sol) {}

std::string TradeService::whole_tokens(std::uint64_t raw) {
  constexpr std::uint64_t kPerToken = 1'000'000;
  std::string fraction = std::to_string(raw % kPerToken);
  fraction.insert(0, 6 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  const std::string whole = std::to_string(raw / kPerToken);
  return fraction.empty() ? whole : whole + "." + fraction;
}

asio::awaitable<solana::Transaction> TradeService::build_buy(const std::string& public_key, const std::string& mint,
                                                             double amount_sol, double slippage_percent) {
  nlohmann::ordered_json body;
  body["publicKey"] = public_key;
  body["action"] = "buy";
  body["mint"] = mint;
  body["amount"] = amount_sol;
  body["denominatedInSol"] = "true";
  body["slippage"] = percent_number(slippage_percent);
  body["priorityFee"] = priority_fee_sol_;
  body["pool"] = "auto";
  co_return co_await build(std::move(body));
}

asio::awaitable<solana::Transaction> TradeService::build_sale(const std::string& public_key, const std::string& mint,
                                                              std::uint64_t raw_tokens, bool whole,
                                                              double slippage_percent,
                                                              std::optional<double> priority_fee_sol) {
  nlohmann::ordered_json body;
  body["publicKey"] = public_key;
  body["action"] = "sell";
  body["mint"] = mint;
  body["amount"] = whole ? std::string("100%") : whole_tokens(raw_tokens);
  body["denominatedInSol"] = "false";
  body["slippage"] = slippage_percent;
  body["priorityFee"] = priority_fee_sol.value_or(priority_fee_sol_);
  body["pool"] = "pump";
  co_return co_await build(std::move(body));
}

asio::awaitable<solana::Transaction> TradeService::build(nlohmann::ordered_json body) {

  net::HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + "/api/trade-local";
  request.body = body.dump();
  request.content_type = "application/json";
  request.timeout = kTradeTimeout;
  request.max_redirects = 0;
  net::HttpResponse response = co_await http_.send(std::move(request));
  if (response.status != 200) throw ServiceError(describe_status(response.status, response.body));

  const auto* data = reinterpret_cast<const std::uint8_t*>(response.body.data());
  co_return solana::Transaction::parse({data, response.body.size()});
}

}  // namespace krv
