#pragma once
// The feeds that price held tokens between the passes: the node's account
// notifications of each held token's bonding curve, and, with a key, the token's trades
// on the stream connection the engine already holds (the service bans clients that
// open many). Each update goes straight to the exit rules (trade/live_exits.h).
//
// For the recording, the same account feed also follows the curves of assessed tokens
// for a while, bought or not: a replay needs the price paths of the tokens the session
// passed over too. A followed token's updates are only recorded; they never reach the
// exit rules, and a held token's subscription never ends with its follow.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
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

// An assessed token's curve followed for the recording (`record_follow_minutes`, at most
// `record_follow_max` at once) when recording is on, with one read of its state now (the
// node notifies only changes), in a task of its own: the caller never waits.
void follow_for_recording(Engine& engine, const std::string& mint);

class MarketFeeds final : public MarketWatch {
 public:
  static constexpr std::size_t kMostKeysAMessage = 5000;
  // How often follows whose time is over are dropped.
  static constexpr auto kFollowSweep = std::chrono::seconds(10);

  MarketFeeds(boost::asio::any_io_executor executor, net::TlsContext& tls, Logger& log, const Settings& settings);
  ~MarketFeeds() override;
  MarketFeeds(const MarketFeeds&) = delete;
  MarketFeeds& operator=(const MarketFeeds&) = delete;

  // The engine the updates go to; set once it is built.
  void attach(Engine& engine) { engine_ = &engine; }

  void watch(const std::string& mint) override;
  void unwatch(const std::string& mint) override;
  bool sees_trades() const override { return !api_key_.empty(); }

  // The account notifications: connects while anything is watched, until cancelled;
  // drops the follows whose time is over every kFollowSweep.
  boost::asio::awaitable<void> run_account_feed();

  // Follows `mint`'s curve until `until` (the engine clock's time) for the recording; with
  // `most` follows already, the oldest is dropped first. Gives whether the follow is new
  // (a mint followed already keeps its end).
  bool follow(const std::string& mint, double until, std::size_t most);
  // Ends the follow of `mint`; its curve stays subscribed while the token is held.
  void end_follow(const std::string& mint);
  void drop_expired_follows(double now);
  bool following(const std::string& mint) const { return follows_.contains(mint); }
  std::size_t follows() const { return follows_.size(); }
  AccountFeed& accounts() { return *accounts_; }

  // The stream connection is up: queues its subscriptions (migrations and the held
  // tokens' trades, with a key). `write_stream` sends what is queued until cancelled;
  // `stream_lost` drops what was not sent (all is asked again at the next connection).
  void stream_connected();
  boost::asio::awaitable<void> write_stream(net::WsClient& ws);
  void stream_lost();

 private:
  struct Follow {
    std::string curve;
    double until = 0;
    std::list<std::string>::iterator place;  // in follow_order_
  };

  void on_account(const std::string& address, const std::vector<std::uint8_t>* data, std::uint64_t slot);
  void on_connection(std::string_view event);
  void record_followed(const std::string& mint, const std::vector<std::uint8_t>* data);
  // Unsubscribes `curve` unless the token is held or followed.
  void release_curve(const std::string& mint, const std::string& curve);
  boost::asio::awaitable<void> sweep_follows();
  void queue_for_stream(std::string message);

  Logger& log_;
  std::string api_key_;
  std::unique_ptr<AccountFeed> accounts_;
  Engine* engine_ = nullptr;
  std::set<std::string> mints_;  // held
  std::map<std::string, Follow> follows_;  // mint → its follow for the recording
  std::list<std::string> follow_order_;     // followed mints, oldest first
  std::map<std::string, std::string> mint_of_curve_;  // curve address → mint
  std::map<std::string, std::uint64_t> last_slot_;     // curve address → slot of its last update
  std::set<std::string> told_unreadable_;
  bool stream_up_ = false;
  std::deque<std::string> stream_outbox_;
  boost::asio::steady_timer stream_wake_;
};

}  // namespace krv
