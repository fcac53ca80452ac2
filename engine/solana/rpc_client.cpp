#include "engine/solana/rpc_client.h"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

#include "engine/net/http_client.h"
#include "engine/net/url.h"
#include "engine/solana/base64.h"

namespace krv::solana {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Shorter pieces of an address are no secret worth hiding, and hiding them
// would garble ordinary words of the message.
constexpr std::size_t kShortestSecretPiece = 6;
// A node's own error text is shown, but not without bound.
constexpr std::size_t kLongestNodeText = 300;

void add_secret(std::vector<std::string>& out, std::string piece, std::size_t shortest) {
  if (piece.size() >= shortest) out.push_back(std::move(piece));
}

// The parts of an RPC address that may carry an API key: its user part, path
// and query as a whole, and the pieces a node might echo on their own.
std::vector<std::string> address_secrets(const std::string& url) {
  std::vector<std::string> out;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    // Not an address at all: hide all of it, and whatever follows a '?' or precedes an '@'.
    add_secret(out, url, 1);
    if (auto q = url.find('?'); q != std::string::npos) add_secret(out, url.substr(q + 1), 1);
    if (auto at = url.rfind('@'); at != std::string::npos) add_secret(out, url.substr(0, at), 1);
  } else {
    const boost::urls::url_view u = *parsed;
    if (u.has_userinfo()) {
      add_secret(out, std::string(u.encoded_userinfo()), 1);
      add_secret(out, std::string(u.encoded_user()), kShortestSecretPiece);
      add_secret(out, std::string(u.encoded_password()), kShortestSecretPiece);
      add_secret(out, u.user(), kShortestSecretPiece);
      add_secret(out, u.password(), kShortestSecretPiece);
    }
    if (u.encoded_path().size() > 1) add_secret(out, std::string(u.encoded_path()), 1);
    for (auto segment : u.encoded_segments()) add_secret(out, std::string(segment), kShortestSecretPiece);
    for (auto segment : u.segments()) add_secret(out, segment, kShortestSecretPiece);
    if (u.has_query()) {
      add_secret(out, std::string(u.encoded_query()), 1);
      for (auto param : u.encoded_params()) add_secret(out, std::string(param.value), kShortestSecretPiece);
      for (auto param : u.params()) add_secret(out, param.value, kShortestSecretPiece);
    }
  }
  // Longest first, so that a whole part goes before a piece of it.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
      text.replace(pos, secret.size(), "***");
    }
  }
  return text;
}

// A node's text made fit for one log line: no line breaks, bounded length,
// never cut inside a UTF-8 sequence.
std::string node_text(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  if (text.size() <= kLongestNodeText) return text;
  std::size_t cut = kLongestNodeText;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

std::string error_text(const json& error) {
  if (error.is_object() && error.contains("code") && error.contains("message")) {
    const json& code = error["code"];
    const json& message = error["message"];
    return "RPC error " + (code.is_string() ? code.get<std::string>() : code.dump()) + ": " +
           node_text(message.is_string() ? message.get<std::string>() : message.dump());
  }
  return "RPC error: " + node_text(error.dump());
}

}  // namespace

RpcClient::RpcClient(net::HttpClient& http, std::string url) : http_(http), url_(std::move(url)) {
  try {
    origin_ = net::parse_url(url_).origin();
  } catch (const std::exception&) {
    origin_ = "the RPC address";
  }
  secrets_ = address_secrets(url_);
}

std::string RpcClient::screened(std::string text) const { return redact(std::move(text), secrets_); }

void RpcClient::fail(std::string what) const { throw RpcError(screened(std::move(what))); }

asio::awaitable<net::HttpResponse> RpcClient::post(const std::string& method, json params,
                                                   std::chrono::milliseconds timeout, bool follow_redirects) {
  json body = {{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}, {"params", std::move(params)}};
  net::HttpRequest request;
  request.method = "POST";
  request.url = url_;
  request.body = body.dump();
  request.content_type = "application/json";
  request.timeout = timeout;
  if (!follow_redirects) request.max_redirects = 0;
  co_return co_await http_.send(std::move(request));
}

asio::awaitable<json> RpcClient::call(const std::string& method, json params, bool follow_redirects) {
  net::HttpResponse response;
  try {
    response = co_await post(method, std::move(params), kCallTimeout, follow_redirects);
  } catch (const net::HttpError& e) {
    fail("RPC " + method + ": " + e.what());
  }

  json answer = json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  // Nodes answer errors (rate limits above all) with a JSON-RPC error under a
  // non-200 status too; that error says more than the status.
  if (answer.is_object()) {
    auto error = answer.find("error");
    if (error != answer.end() && !error->is_null()) fail(error_text(*error));
  }
  if (response.status != 200) fail("RPC " + method + ": HTTP " + std::to_string(response.status) + " from " + origin_);
  if (!answer.is_object()) fail("RPC " + method + ": the answer from " + origin_ + " is not a JSON-RPC object");
  auto result = answer.find("result");
  if (result == answer.end()) fail("RPC " + method + ": the answer from " + origin_ + " has no result");
  co_return std::move(*result);
}

asio::awaitable<std::optional<std::uint64_t>> RpcClient::get_balance(const std::string& address) {
  // Params are built apart from the co_await: GCC 12 cannot keep an
  // initializer list's array alive across a suspension.
  json params = json::array({address});
  json result = co_await call("getBalance", std::move(params));
  if (!result.is_object()) fail("RPC getBalance: the result is not an object");
  auto value = result.find("value");
  if (value == result.end() || value->is_null()) co_return std::nullopt;
  if (!value->is_number_unsigned()) fail("RPC getBalance: the value is not a whole number of lamports");
  co_return value->get<std::uint64_t>();
}

asio::awaitable<json> RpcClient::get_account_info_parsed(const std::string& address) {
  json params = json::array({address, {{"encoding", "jsonParsed"}}});
  json result = co_await call("getAccountInfo", std::move(params));
  if (!result.is_object()) fail("RPC getAccountInfo: the result is not an object");
  auto value = result.find("value");
  co_return value == result.end() ? json(nullptr) : std::move(*value);
}

asio::awaitable<std::uint64_t> RpcClient::get_token_balance(const std::string& owner, const std::string& mint) {
  json params = json::array({owner, {{"mint", mint}}, {{"encoding", "jsonParsed"}}});
  json result = co_await call("getTokenAccountsByOwner", std::move(params));
  const json* accounts = result.is_object() && result.contains("value") ? &result["value"] : nullptr;
  if (!accounts || !accounts->is_array()) fail("RPC getTokenAccountsByOwner: the value is not a list");

  // Raw amounts are text because they exceed what a JSON double holds exactly.
  static const json::json_pointer amount_at("/account/data/parsed/info/tokenAmount/amount");
  std::uint64_t total = 0;
  for (const json& entry : *accounts) {
    const json* amount = entry.is_object() && entry.contains(amount_at) ? &entry.at(amount_at) : nullptr;
    if (!amount || !amount->is_string()) fail("RPC getTokenAccountsByOwner: a token account has no amount text");
    const std::string& digits = amount->get_ref<const std::string&>();
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      fail("RPC getTokenAccountsByOwner: a token amount is not a whole number");
    if (value > UINT64_MAX - total) fail("RPC getTokenAccountsByOwner: the token amounts overflow");
    total += value;
  }
  co_return total;
}

json RpcClient::send_transaction_params(std::span<const std::uint8_t> wire) {
  return json::array({base64_encode(wire), {{"encoding", "base64"}, {"skipPreflight", true}}});
}

asio::awaitable<std::string> RpcClient::send_transaction(std::span<const std::uint8_t> wire) {
  json result = co_await call("sendTransaction", send_transaction_params(wire), /*follow_redirects=*/false);
  if (!result.is_string() || result.get_ref<const std::string&>().empty())
    fail("RPC sendTransaction: the result is not a signature");
  co_return result.get<std::string>();
}

}  // namespace krv::solana
