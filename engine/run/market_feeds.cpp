#include "engine/run/market_feeds.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/base/log.h"
#include "engine/base/settings.h"
#include "engine/net/url.h"
#include "engine/net/websocket.h"
#include "engine/run/runtime.h"
#include "engine/services/account_feed.h"
#include "engine/solana/base58.h"
#include "engine/solana/bonding_curve.h"
#include "engine/solana/program_address.h"
#include "engine/text/format.h"
#include "engine/trade/live_exits.h"

namespace krv {

namespace asio = boost::asio;

std::string stream_address(const std::string& pump_ws, const std::string& api_key) {
  if (api_key.empty()) return pump_ws;
  const char joint = pump_ws.find('?') == std::string::npos ? '?' : '&';
  return pump_ws + joint + "api-key=" + net::percent_encode(api_key);
}

std::string account_feed_address(const Settings& s) {
  return s.RPC_WS.empty() ? websocket_address_of(rpc_address(s)) : s.RPC_WS;
}

std::vector<std::string> trade_subscriptions(const std::vector<std::string>& mints, bool subscribe) {
  std::vector<std::string> messages;
  for (std::size_t first = 0; first < mints.size(); first += MarketFeeds::kMostKeysAMessage) {
    const std::size_t last = std::min(mints.size(), first + MarketFeeds::kMostKeysAMessage);
    nlohmann::ordered_json message;
    message["method"] = subscribe ? "subscribeTokenTrade" : "unsubscribeTokenTrade";
    message["keys"] = std::vector<std::string>(mints.begin() + static_cast<std::ptrdiff_t>(first),
                                               mints.begin() + static_cast<std::ptrdiff_t>(last));
    messages.push_back(message.dump());
  }
  return messages;
}

namespace {

// Nothing for a mint that is no public key: it has no curve to watch.
std::optional<std::string> curve_of(const std::string& mint) {
  try {
    return solana::base58_encode(solana::bonding_curve_address(solana::public_key_from_base58(mint)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

MarketFeeds::MarketFeeds(asio::any_io_executor executor, net::TlsContext& tls, Logger& log, const Settings& s)
    : log_(log),
      api_key_(s.PUMP_API_KEY),
      accounts_(std::make_unique<AccountFeed>(executor, tls, log, account_feed_address(s))),
      stream_wake_(executor) {
  stream_wake_.expires_at(asio::steady_timer::time_point::max());
  accounts_->on_update([this](const std::string& address, const std::vector<std::uint8_t>* data, std::uint64_t slot) {
    on_account(address, data, slot);
  });
}

MarketFeeds::~MarketFeeds() = default;

void MarketFeeds::watch(const std::string& mint) {
  if (!mints_.insert(mint).second) return;
  if (const std::optional<std::string> curve = curve_of(mint)) {
    mint_of_curve_[*curve] = mint;
    accounts_->watch(*curve);
  }
  if (sees_trades() && stream_up_)
    for (std::string& message : trade_subscriptions({mint}, true)) queue_for_stream(std::move(message));
}

void MarketFeeds::unwatch(const std::string& mint) {
  if (mints_.erase(mint) == 0) return;
  if (const std::optional<std::string> curve = curve_of(mint)) {
    accounts_->unwatch(*curve);
    mint_of_curve_.erase(*curve);
    last_slot_.erase(*curve);
    told_unreadable_.erase(*curve);
  }
  if (sees_trades() && stream_up_)
    for (std::string& message : trade_subscriptions({mint}, false)) queue_for_stream(std::move(message));
}

asio::awaitable<void> MarketFeeds::run_account_feed() { co_await accounts_->run(); }

void MarketFeeds::on_account(const std::string& address, const std::vector<std::uint8_t>* data, std::uint64_t slot) {
  auto mint = mint_of_curve_.find(address);
  if (mint == mint_of_curve_.end() || !engine_) return;
  // After a reconnection the node may repeat a state already seen: only newer ones count.
  std::uint64_t& last = last_slot_[address];
  if (slot < last) return;
  last = slot;
  if (!data) {
    on_migration(*engine_, mint->second);  // the curve's account is gone: it trades elsewhere now
    return;
  }
  const std::optional<solana::BondingCurve> curve = solana::decode_bonding_curve(*data);
  if (!curve) {
    if (told_unreadable_.insert(address).second)
      log_.warning("[FEED] The bonding curve of " + text::first6(mint->second) + " could not be read – priced by the passes");
    return;
  }
  on_curve_update(*engine_, mint->second, *curve);
}

void MarketFeeds::stream_connected() {
  stream_up_ = true;
  if (!sees_trades()) return;
  queue_for_stream(R"({"method":"subscribeMigration"})");
  const std::vector<std::string> held(mints_.begin(), mints_.end());
  for (std::string& message : trade_subscriptions(held, true)) queue_for_stream(std::move(message));
}

void MarketFeeds::stream_lost() {
  stream_up_ = false;
  stream_outbox_.clear();
}

void MarketFeeds::queue_for_stream(std::string message) {
  stream_outbox_.push_back(std::move(message));
  stream_wake_.cancel();
}

asio::awaitable<void> MarketFeeds::write_stream(net::WsClient& ws) {
  for (;;) {
    while (!stream_outbox_.empty()) {
      std::string message = std::move(stream_outbox_.front());
      stream_outbox_.pop_front();
      co_await ws.send_text(std::move(message));
    }
    boost::system::error_code ignored;  // a cancel of the timer is the signal
    co_await stream_wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    stream_wake_.expires_at(asio::steady_timer::time_point::max());
  }
}

}  // namespace krv
