#include "engine/run/market_feeds.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/base/settings.h"
#include "engine/base/tasks.h"
#include "engine/base/together.h"
#include "engine/net/url.h"
#include "engine/net/websocket.h"
#include "engine/run/runtime.h"
#include "engine/services/account_feed.h"
#include "engine/solana/base58.h"
#include "engine/solana/bonding_curve.h"
#include "engine/solana/program_address.h"
#include "engine/text/format.h"
#include "engine/trade/engine.h"
#include "engine/trade/live_exits.h"
#include "engine/trade/market.h"
#include "engine/trade/recording.h"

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

// The curve's state when its follow starts; read_curve records what it reads.
asio::awaitable<void> read_followed_curve(Engine& e, MarketFeeds& feeds, std::string mint) {
  try {
    const std::optional<solana::BondingCurve> curve = co_await read_curve(e, mint);
    if (curve && curve->complete) feeds.end_follow(mint);  // it moves no more
  } catch (const std::exception& ex) {
    if (is_cancellation(ex)) throw;
    // Only the state before the first change is lost: the notifications still come.
  }
}

}  // namespace

void follow_for_recording(Engine& e, const std::string& mint) {
  const Settings& s = e.settings;
  if (!e.recording.on() || !(s.RECORD_FOLLOW_MINUTES > 0)) return;
  // The run layer's feeds are the engine's market watch (a test may give another).
  auto* feeds = dynamic_cast<MarketFeeds*>(&e.market_watch);
  if (!feeds) return;
  const double until = e.clock.now() + s.RECORD_FOLLOW_MINUTES * 60;
  if (feeds->follow(mint, until, static_cast<std::size_t>(s.RECORD_FOLLOW_MAX)))
    e.tasks.spawn(read_followed_curve(e, *feeds, mint));
}

MarketFeeds::MarketFeeds(asio::any_io_executor executor, net::TlsContext& tls, Logger& log, const Settings& s)
    : log_(log),
      api_key_(s.PUMP_API_KEY),
      accounts_(std::make_unique<AccountFeed>(executor, tls, log, account_feed_address(s))),
      stream_wake_(executor) {
  stream_wake_.expires_at(asio::steady_timer::time_point::max());
  accounts_->on_update([this](const std::string& address, const std::vector<std::uint8_t>* data, std::uint64_t slot) {
    on_account(address, data, slot);
  });
  accounts_->on_connection([this](std::string_view event) { on_connection(event); });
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
  if (const std::optional<std::string> curve = curve_of(mint)) release_curve(mint, *curve);
  if (sees_trades() && stream_up_)
    for (std::string& message : trade_subscriptions({mint}, false)) queue_for_stream(std::move(message));
}

void MarketFeeds::release_curve(const std::string& mint, const std::string& curve) {
  if (mints_.contains(mint) || follows_.contains(mint)) return;
  accounts_->unwatch(curve);
  mint_of_curve_.erase(curve);
  last_slot_.erase(curve);
  told_unreadable_.erase(curve);
}

bool MarketFeeds::follow(const std::string& mint, double until, std::size_t most) {
  if (most == 0 || follows_.contains(mint)) return false;
  const std::optional<std::string> curve = curve_of(mint);
  if (!curve) return false;
  // Newest first: a new token's path is worth more to a replay than the rest of an old one's.
  while (follows_.size() >= most) end_follow(follow_order_.front());
  follow_order_.push_back(mint);
  follows_.emplace(mint, Follow{*curve, until, std::prev(follow_order_.end())});
  mint_of_curve_[*curve] = mint;
  accounts_->watch(*curve);
  return true;
}

void MarketFeeds::end_follow(const std::string& which) {
  const std::string mint = which;  // `which` may be the entry erased here
  auto found = follows_.find(mint);
  if (found == follows_.end()) return;
  const std::string curve = found->second.curve;
  follow_order_.erase(found->second.place);
  follows_.erase(found);
  release_curve(mint, curve);
}

void MarketFeeds::drop_expired_follows(double now) {
  std::vector<std::string> over;
  for (const auto& [mint, follow] : follows_)
    if (follow.until <= now) over.push_back(mint);
  for (const std::string& mint : over) end_follow(mint);
}

asio::awaitable<void> MarketFeeds::sweep_follows() {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(kFollowSweep);
    co_await tick.async_wait(asio::use_awaitable);
    if (engine_) drop_expired_follows(engine_->clock.now());
  }
}

asio::awaitable<void> MarketFeeds::run_account_feed() {
  // Named, not a temporary in the co_await: GCC 12 destroys such a temporary twice.
  auto feed_and_sweep = until_either_ends(accounts_->run(), sweep_follows());
  co_await std::move(feed_and_sweep);
}

void MarketFeeds::on_connection(std::string_view event) {
  if (!engine_ || !engine_->recording.on()) return;
  engine_->recording.note("connection", "", "node: " + std::string(event), engine_->clock.now());
}

void MarketFeeds::on_account(const std::string& address, const std::vector<std::uint8_t>* data, std::uint64_t slot) {
  auto found = mint_of_curve_.find(address);
  if (found == mint_of_curve_.end() || !engine_) return;
  // After a reconnection the node may repeat a state already seen: only newer ones count.
  std::uint64_t& last = last_slot_[address];
  if (slot < last) return;
  last = slot;
  // A copy: a sale decided below may release the token and erase the entry.
  const std::string mint = found->second;
  if (!mints_.contains(mint)) {
    record_followed(mint, data);
    return;
  }
  // Held: the exit rules decide on it (and record it).
  if (!data) {
    on_migration(*engine_, mint);  // the curve's account is gone: it trades elsewhere now
    end_follow(mint);
    return;
  }
  const std::optional<solana::BondingCurve> curve = solana::decode_bonding_curve(*data);
  if (!curve) {
    if (told_unreadable_.insert(address).second)
      log_.warning("[FEED] The bonding curve of " + text::first6(mint) + " could not be read – priced by the passes");
    return;
  }
  on_curve_update(*engine_, mint, *curve, slot);
  if (curve->complete) end_follow(mint);
}

void MarketFeeds::record_followed(const std::string& mint, const std::vector<std::uint8_t>* data) {
  if (!data) {
    end_follow(mint);  // the curve's account is gone
    return;
  }
  const std::optional<solana::BondingCurve> curve = solana::decode_bonding_curve(*data);
  if (!curve) return;
  if (const std::optional<double> price = solana::curve_price_sol(*curve); price && curve->sol_paired)
    engine_->recording.note_curve(mint, "curve", *price, curve->virtual_token_reserves, curve->virtual_sol_reserves,
                                  curve->complete, engine_->clock.now());
  if (curve->complete) end_follow(mint);  // it moves no more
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
