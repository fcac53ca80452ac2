#include "engine/services/account_feed.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/base/log.h"
#include "engine/base/together.h"
#include "engine/base/tasks.h"
#include "engine/net/url.h"
#include "engine/net/websocket.h"
#include "engine/solana/base64.h"
#include "engine/text/format.h"

namespace krv {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr auto kOpenTimeout = std::chrono::seconds(10);
constexpr auto kCloseTimeout = std::chrono::milliseconds(500);

}  // namespace

std::string websocket_address_of(const std::string& rpc_address) {
  if (rpc_address.starts_with("https://")) return "wss://" + rpc_address.substr(8);
  if (rpc_address.starts_with("http://")) return "ws://" + rpc_address.substr(7);
  return rpc_address;
}

AccountFeed::AccountFeed(asio::any_io_executor executor, net::TlsContext& tls, Logger& log, std::string url)
    : executor_(executor), tls_(tls), log_(log), url_(std::move(url)), wake_(executor) {
  shown_ = net::shown_address(url_);
  if (shown_.empty()) shown_ = "(not a valid address)";
  wake_.expires_at(asio::steady_timer::time_point::max());
}

AccountFeed::~AccountFeed() = default;

bool AccountFeed::subscribed(const std::string& address) const { return subscription_of_.contains(address); }

void AccountFeed::watch(const std::string& address) {
  if (!watched_.insert(address).second) return;
  if (connected_)
    send_subscribe(address);
  else
    wake_.cancel();  // a feed waiting for its first account connects now
}

void AccountFeed::unwatch(const std::string& address) {
  if (watched_.erase(address) == 0) return;
  auto sub = subscription_of_.find(address);
  if (sub == subscription_of_.end()) return;  // a subscription still pending is dropped when it answers
  if (connected_)
    queue(json{{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", "accountUnsubscribe"}, {"params", {sub->second}}}.dump());
  by_subscription_.erase(sub->second);
  subscription_of_.erase(sub);
}

void AccountFeed::send_subscribe(const std::string& address) {
  const std::int64_t id = next_id_++;
  pending_[id] = address;
  queue(json{{"jsonrpc", "2.0"},
             {"id", id},
             {"method", "accountSubscribe"},
             {"params", {address, {{"encoding", "base64"}, {"commitment", "processed"}}}}}
            .dump());
}

void AccountFeed::queue(std::string message) {
  outbox_.push_back(std::move(message));
  wake_.cancel();
}

void AccountFeed::tell(std::string_view event) const {
  if (on_connection_) on_connection_(event);
}

asio::awaitable<void> AccountFeed::wait_for_accounts() {
  while (watched_.empty()) {
    boost::system::error_code ignored;  // a cancel of the timer is the signal
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    wake_.expires_at(asio::steady_timer::time_point::max());
  }
}

asio::awaitable<void> AccountFeed::run() {
  for (;;) {
    co_await wait_for_accounts();
    std::string failure;
    try {
      co_await session();
      failure = "the node closed the connection";
    } catch (const net::WsError& ex) {
      failure = ex.what();
    } catch (const boost::system::system_error& ex) {
      if (ex.code() == asio::error::operation_aborted) throw;
      failure = ex.what();
    }
    const bool was_connected = connected_;
    connected_ = false;
    pending_.clear();
    by_subscription_.clear();
    subscription_of_.clear();
    outbox_.clear();
    batch_unsent_ = 0;
    if (was_connected) tell("lost: " + text::excerpt(failure));
    if (ws_) ws_->reset();
    // One record for each run of failures: a node that is down is said once.
    if (!told_failure_)
      log_.warning("[FEED] Account notifications from " + shown_ + " lost (" + text::excerpt(failure) +
                   ") – connecting again every " + std::to_string(kReconnectPause.count()) + " s");
    told_failure_ = true;
    asio::steady_timer pause(executor_, kReconnectPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> AccountFeed::session() {
  ws_ = std::make_unique<net::WsClient>(executor_, tls_);
  co_await ws_->connect(url_, kOpenTimeout);
  connected_ = true;
  if (told_failure_) log_.info("[FEED] Account notifications from " + shown_ + " back");
  told_failure_ = false;
  tell("connected");
  for (const std::string& address : watched_) send_subscribe(address);
  batch_size_ = batch_unsent_ = outbox_.size();
  if (batch_size_ == 0) tell("subscriptions sent: 0");
  // Named, not a temporary in the co_await: GCC 12 destroys such a temporary twice.
  auto read_and_write = until_either_ends(read_loop(), write_loop());
  co_await std::move(read_and_write);
}

asio::awaitable<void> AccountFeed::write_loop() {
  for (;;) {
    while (!outbox_.empty()) {
      std::string message = std::move(outbox_.front());
      outbox_.pop_front();
      co_await ws_->send_text(std::move(message));
      if (batch_unsent_ > 0 && --batch_unsent_ == 0) tell("subscriptions sent: " + std::to_string(batch_size_));
    }
    boost::system::error_code ignored;  // a cancel of the timer is the signal
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    wake_.expires_at(asio::steady_timer::time_point::max());
  }
}

asio::awaitable<void> AccountFeed::read_loop() {
  for (;;) {
    std::optional<std::string> frame = co_await ws_->read();
    if (!frame) co_return;
    try {
      handle(*frame);
    } catch (const std::exception& ex) {
      log_.warning("[FEED] A notification could not be read: " + text::excerpt(ex.what()));
    }
  }
}

void AccountFeed::handle(const std::string& text) {
  const json message = json::parse(text);
  if (!message.is_object()) return;
  if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
    auto pending = pending_.find(id->get<std::int64_t>());
    if (pending == pending_.end()) return;  // an unsubscribe's answer
    const std::string address = pending->second;
    pending_.erase(pending);
    auto result = message.find("result");
    if (result == message.end() || !result->is_number_unsigned()) {
      log_.warning("[FEED] The node refused to watch " + address + ": " + text::excerpt(message.value("error", json()).dump()));
      return;
    }
    const std::uint64_t subscription = result->get<std::uint64_t>();
    if (!watched_.contains(address)) {
      // No longer wanted while it was being subscribed.
      queue(json{{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", "accountUnsubscribe"}, {"params", {subscription}}}.dump());
      return;
    }
    by_subscription_[subscription] = address;
    subscription_of_[address] = subscription;
    return;
  }
  if (message.value("method", "") != "accountNotification") return;
  const json& params = message.at("params");
  auto address = by_subscription_.find(params.at("subscription").get<std::uint64_t>());
  if (address == by_subscription_.end() || !on_update_) return;
  const json& result = params.at("result");
  const std::uint64_t slot = result.at("context").at("slot").get<std::uint64_t>();
  const json& value = result.at("value");
  if (value.is_null()) {
    on_update_(address->second, nullptr, slot);
    return;
  }
  const std::vector<std::uint8_t> data = solana::base64_decode(value.at("data").at(0).get<std::string>());
  on_update_(address->second, &data, slot);
}

}  // namespace krv
