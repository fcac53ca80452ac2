#include "engine/services/block_engine.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/net/http_client.h"
#include "engine/net/url.h"
#include "engine/services/service_error.h"
#include "engine/solana/base64.h"
#include "engine/solana/programs.h"
#include "engine/text/format.h"

namespace krv {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr auto kTimeout = std::chrono::seconds(5);
constexpr int kTooManyRequests = 429;

bool published_tip_account(const std::string& account) {
  return std::find(solana::jito_tip_accounts.begin(), solana::jito_tip_accounts.end(), account) !=
         solana::jito_tip_accounts.end();
}

// The address of one of its endpoints: `path` after the address's own path, its query
// (an access key, for one) kept after them.
std::string endpoint(const std::string& url, const char* path) {
  const std::size_t query = url.find('?');
  std::string base = url.substr(0, query);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path + (query == std::string::npos ? "" : url.substr(query));
}

}  // namespace

std::optional<SendGate::Clock::duration> SendGate::reserve(Clock::time_point now) {
  const Clock::time_point turn = std::max({now, next_turn_, backed_off_until_});
  if (turn - now > kLongestWait) return std::nullopt;
  next_turn_ = turn + kInterval;
  return turn - now;
}

void SendGate::busy(Clock::time_point now) {
  backed_off_until_ = std::max(backed_off_until_, now + back_off_);
  back_off_ = std::min(back_off_ * 2, kLongestBackOff);
}

BlockEngine::BlockEngine(net::HttpClient& http, std::string url)
    : http_(http), base_(std::move(url)), shown_(net::shown_address(base_)) {}

asio::awaitable<std::string> BlockEngine::call(const char* path, std::string body) {
  const std::optional<SendGate::Clock::duration> wait = gate_.reserve(SendGate::Clock::now());
  if (!wait) throw ServiceError("the block engine at " + shown_ + " is not asked now (its rate limit or a back-off after 429)");
  if (*wait > SendGate::Clock::duration::zero()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, *wait);
    co_await timer.async_wait(asio::use_awaitable);
    if (gate_.backing_off(SendGate::Clock::now()))
      throw ServiceError("the block engine at " + shown_ + " is not asked now (a back-off after 429)");
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = endpoint(base_, path);
  request.body = std::move(body);
  request.content_type = "application/json";
  request.timeout = kTimeout;
  request.max_redirects = 0;
  net::HttpResponse response = co_await http_.send(std::move(request));
  if (response.status == kTooManyRequests) {
    gate_.busy(SendGate::Clock::now());
    throw ServiceError("the block engine at " + shown_ + " answered 429 (rate limited); backing off");
  }
  gate_.answered();
  json reply = json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object()) throw ServiceError("the block engine answered status " + std::to_string(response.status) + ", not JSON-RPC");
  if (auto error = reply.find("error"); error != reply.end() && !error->is_null()) {
    const std::string message = error->is_object() && error->contains("message") && (*error)["message"].is_string()
                                    ? (*error)["message"].get<std::string>()
                                    : error->dump();
    throw ServiceError("the block engine refused: " + text::excerpt(message, 200));
  }
  if (!reply.contains("result")) throw ServiceError("the block engine's answer has no result");
  co_return reply["result"].dump();
}

asio::awaitable<std::vector<std::string>> BlockEngine::tip_accounts() {
  const json request = {{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", "getTipAccounts"}, {"params", json::array()}};
  // Named apart from the co_await: GCC 12 destroys such temporaries twice.
  std::string body = request.dump();
  const std::string answer = co_await call("/api/v1/bundles", std::move(body));
  const json result = json::parse(answer);
  if (!result.is_array() || result.empty()) throw ServiceError("the block engine listed no tip accounts");
  std::vector<std::string> accounts;
  for (const json& account : result) {
    if (!account.is_string() || !published_tip_account(account.get<std::string>()))
      throw ServiceError("the block engine lists " + text::excerpt(account.dump(), 64) +
                         ", which is not one of the published tip accounts");
    accounts.push_back(account.get<std::string>());
  }
  co_return accounts;
}

asio::awaitable<std::string> BlockEngine::send(std::vector<std::uint8_t> wire) {
  const json request = {{"jsonrpc", "2.0"},
                        {"id", next_id_++},
                        {"method", "sendTransaction"},
                        {"params", {solana::base64_encode(wire), {{"encoding", "base64"}}}}};
  std::string body = request.dump();
  const std::string answer = co_await call("/api/v1/transactions", std::move(body));
  const json result = json::parse(answer);
  if (!result.is_string() || result.get_ref<const std::string&>().empty())
    throw ServiceError("the block engine answered no signature");
  co_return result.get<std::string>();
}

}  // namespace krv
