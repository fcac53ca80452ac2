#pragma once
// A Solana JSON-RPC client over the engine's HTTP client.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace krv::net {
class HttpClient;
struct HttpResponse;
}

namespace krv::solana {

// A failed call: no answer, an answer that is not JSON-RPC, or its `error` member.
// The message never holds the node's address beyond scheme, host and port.
struct RpcError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class RpcClient {
 public:
  // The HTTP client's time-out for each step of a call: connecting, sending the
  // request and reading the whole answer. Long enough for a busy public node,
  // short enough that a dead one does not hold up an assessment for long.
  static constexpr std::chrono::milliseconds kCallTimeout{10000};

  // Never throws: an address that cannot be used fails at the first call.
  RpcClient(net::HttpClient& http, std::string url);

  const std::string& url() const { return url_; }

  // The call's `result`; throws RpcError. A call that carries a signed transaction
  // follows no redirect: it goes to the node the user named or nowhere.
  boost::asio::awaitable<nlohmann::json> call(const std::string& method, nlohmann::json params,
                                              bool follow_redirects = true);

  // One JSON-RPC request, its answer unread: for a caller with its own reading of
  // the reply. Throws net::HttpError when no answer came.
  boost::asio::awaitable<net::HttpResponse> post(const std::string& method, nlohmann::json params,
                                                 std::chrono::milliseconds timeout, bool follow_redirects);

  // `text` with every secret part of the address taken out, for texts about this
  // node that did not come through `call` (a node may echo its address).
  std::string screened(std::string text) const;

  // The balance in lamports; nothing when the answer carries no value.
  boost::asio::awaitable<std::optional<std::uint64_t>> get_balance(const std::string& address);

  // getAccountInfo with jsonParsed: the `value` (null when the account does not exist).
  boost::asio::awaitable<nlohmann::json> get_account_info_parsed(const std::string& address);

  // The owner's raw balance of `mint`: the sum of tokenAmount.amount over its token accounts.
  boost::asio::awaitable<std::uint64_t> get_token_balance(const std::string& owner, const std::string& mint);

  // sendTransaction (base64, skipPreflight): the first signature as the node returns it.
  boost::asio::awaitable<std::string> send_transaction(std::span<const std::uint8_t> wire);

  // The params of that sendTransaction, for a caller that reads the answer itself.
  static nlohmann::json send_transaction_params(std::span<const std::uint8_t> wire);

 private:
  // Throws RpcError with `what`, every secret part of the address taken out.
  [[noreturn]] void fail(std::string what) const;

  net::HttpClient& http_;
  std::string url_;
  std::string origin_;                // scheme://host:port, safe to show
  std::vector<std::string> secrets_;  // user part, path, query and its values
  std::uint64_t next_id_ = 1;
};

}  // namespace krv::solana
