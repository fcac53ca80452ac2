#pragma once
// The feeds that price held tokens between the passes: the node's account
// notifications of each held token's bonding curve, and, with a key, the token's trades
// on the stream connection the engine already holds (the service bans clients that
// open many). Each update goes straight to the exit rules (trade/live_exits.h).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/trade/market_watch.h"

namespace krv {

struct Engine;
struct Settings;
class Logger;
class AccountFeed;
namespace net {
class TlsContext;
class WsClient;
}  // namespace net

// The stream's address with the trade stream's key as its api-key (percent-encoded);
// the address itself without one.
std::string stream_address(const std::string& pump_ws, const std::string& api_key);

// The node's websocket: `rpc_ws` when set, else the RPC address's (https → wss, http → ws).
std::string account_feed_address(const Settings& settings);

// The trade subscriptions of `mints`, at most kMostKeysAMessage in each message.
std::vector<std::string> trade_subscriptions(const std::vector<std::string>& mints, bool subscribe);

class MarketFeeds final : public MarketWatch {
 public:
  static constexpr std::size_t kMostKeysAMessage = 5000;

  MarketFeeds(boost::asio::any_io_executor executor, net::TlsContext& tls, Logger& log, const Settings& settings);
  ~MarketFeeds() override;
  MarketFeeds(const MarketFeeds&) = delete;
  MarketFeeds& operator=(const MarketFeeds&) = delete;

  // The engine the updates go to; set once it is built.
  void attach(Engine& engine) { engine_ = &engine; }

  void watch(const std::string& mint) override;
  void unwatch(const std::string& mint) override;
  bool sees_trades() const override { return !api_key_.empty(); }

  // The account notifications: connects while anything is watched, until cancelled.
  boost::asio::awaitable<void> run_account_feed();
  AccountFeed& accounts() { return *accounts_; }

  // The stream connection is up: queues its subscriptions (migrations and the held
  // tokens' trades, with a key). `write_stream` sends what is queued until cancelled;
  // `stream_lost` drops what was not sent (all is asked again at the next connection).
  void stream_connected();
  boost::asio::awaitable<void> write_stream(net::WsClient& ws);
  void stream_lost();

 private:
  void on_account(const std::string& address, const std::vector<std::uint8_t>* data, std::uint64_t slot);
  void queue_for_stream(std::string message);

  Logger& log_;
  std::string api_key_;
  std::unique_ptr<AccountFeed> accounts_;
  Engine* engine_ = nullptr;
  std::set<std::string> mints_;
  std::map<std::string, std::string> mint_of_curve_;  // curve address → mint
  std::map<std::string, std::uint64_t> last_slot_;     // curve address → slot of its last update
  std::set<std::string> told_unreadable_;
  bool stream_up_ = false;
  std::deque<std::string> stream_outbox_;
  boost::asio::steady_timer stream_wake_;
};

}  // namespace krv
