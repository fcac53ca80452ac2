#pragma once
// Account notifications from the Solana node's websocket (PubSub): every watched
// account's data as it changes, at commitment processed (a held token's exit is decided on
// the newest state, as a sale sent then trades on it; confirmed comes some 0.8 s later,
// two steps of a crash), base64. Watched accounts are
// subscribed as soon as the connection is up and again after every reconnection; a
// lost connection is made again after a pause. Runs on the engine's io_context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace krv {

class Logger;
namespace net {
class TlsContext;
class WsClient;
}  // namespace net

// The websocket address of a node's JSON-RPC address: https → wss, http → ws, the same
// host, port, path and query. Text that is no http(s) address is given back as it is.
std::string websocket_address_of(const std::string& rpc_address);

class AccountFeed {
 public:
  // An account's new data (null: it no longer exists) and the slot it was seen in.
  using OnUpdate =
      std::function<void(const std::string& address, const std::vector<std::uint8_t>* data, std::uint64_t slot)>;
  // What became of the connection: "connected", "subscriptions sent: N" once the
  // subscriptions of every watched account went out after a (re)connection, and
  // "lost: <reason>" when a connection that was made ends.
  using OnConnection = std::function<void(std::string_view event)>;

  static constexpr auto kReconnectPause = std::chrono::seconds(3);

  AccountFeed(boost::asio::any_io_executor executor, net::TlsContext& tls, Logger& log, std::string url);
  ~AccountFeed();
  AccountFeed(const AccountFeed&) = delete;
  AccountFeed& operator=(const AccountFeed&) = delete;

  void on_update(OnUpdate handler) { on_update_ = std::move(handler); }
  void on_connection(OnConnection handler) { on_connection_ = std::move(handler); }

  // Starts (or stops) the notifications of `address`; at once when connected, else at
  // the connection. Watching an account twice watches it once.
  void watch(const std::string& address);
  void unwatch(const std::string& address);

  std::size_t watched() const { return watched_.size(); }
  bool subscribed(const std::string& address) const;

  // Connects once an account is watched, subscribes and reads until cancelled; a lost
  // connection is made again after kReconnectPause.
  boost::asio::awaitable<void> run();

 private:
  boost::asio::awaitable<void> wait_for_accounts();
  boost::asio::awaitable<void> session();
  boost::asio::awaitable<void> write_loop();
  boost::asio::awaitable<void> read_loop();
  void handle(const std::string& text);
  void send_subscribe(const std::string& address);
  void queue(std::string message);
  void tell(std::string_view event) const;

  boost::asio::any_io_executor executor_;
  net::TlsContext& tls_;
  Logger& log_;
  std::string url_;
  std::string shown_;  // the address as a record may show it
  OnUpdate on_update_;
  OnConnection on_connection_;

  std::unique_ptr<net::WsClient> ws_;
  bool connected_ = false;
  std::set<std::string> watched_;
  std::map<std::int64_t, std::string> pending_;         // request id → address being subscribed
  std::map<std::uint64_t, std::string> by_subscription_;  // subscription id → address
  std::map<std::string, std::uint64_t> subscription_of_;
  std::deque<std::string> outbox_;
  // The first messages of the outbox after a connection are its subscriptions: how many
  // of them are still to go, and how many there were.
  std::size_t batch_unsent_ = 0;
  std::size_t batch_size_ = 0;
  boost::asio::steady_timer wake_;
  std::int64_t next_id_ = 1;
  bool told_failure_ = false;
};

}  // namespace krv
