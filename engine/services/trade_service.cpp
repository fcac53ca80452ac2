#include "engine/services/trade_service.h"

#include <nlohmann/json.hpp>

#include "engine/net/http_client.h"
#include "engine/services/service_error.h"
#include "engine/solana/transaction.h"

namespace krv {

namespace asio = boost::asio;

namespace {

constexpr auto kTradeTimeout = std::chrono::seconds(10);
constexpr double kPriorityFeeSol = 0.001;

// An error body is shown only when it is short readable text; the bytes of a
// transaction or a page of HTML would only clutter the record.
std::string describe_status(int status, const std::string& body) {
  std::string out = "trade service answered status " + std::to_string(status);
  bool readable = !body.empty() && body.size() <= 300;
  for (unsigned char c : body) readable = readable && (c >= 0x20 || c == '\t');
  if (readable) out += ": " + body;
  return out;
}

}  // namespace

TradeService::TradeService(net::HttpClient& http, std::string base_url) : http_(http), base_url_(std::move(base_url)) {}

asio::awaitable<solana::Transaction> TradeService::build_buy(const std::string& public_key, const std::string& mint,
                                                             double amount_sol) {
  nlohmann::ordered_json body;
  body["publicKey"] = public_key;
  body["action"] = "buy";
  body["mint"] = mint;
  body["amount"] = amount_sol;
  body["denominatedInSol"] = "true";
  body["slippage"] = TradeService::kSlippagePercent;
  body["priorityFee"] = kPriorityFeeSol;
  body["pool"] = "auto";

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
