#include "engine/services/notices.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/base/log.h"
#include "engine/net/http_client.h"
#include "engine/net/url.h"

namespace krv {

namespace asio = boost::asio;

namespace {
constexpr auto kTelegramTimeout = std::chrono::seconds(4);
constexpr double kLongestRetryAfter = 300;
}  // namespace

struct Notices::Wakeup {
  asio::steady_timer timer;
};

Notices::Notices(asio::any_io_executor executor, Logger& log, net::HttpClient& http, std::string telegram_api,
                 std::string token, std::string chat)
    : log_(log),
      http_(http),
      url_(telegram_api + "/bot" + token + "/sendMessage"),
      token_(std::move(token)),
      chat_(std::move(chat)),
      wakeup_(std::make_unique<Wakeup>(Wakeup{asio::steady_timer(executor)})) {}

Notices::~Notices() = default;

void Notices::tg(std::string msg) {
  log_.info((telegram_on() ? "" : "[TG-OFF] ") + msg);
  if (!telegram_on() || stopped_) return;
  queue_.push_back(std::move(msg));
  if (queue_.size() > kQueueLimit) queue_.pop_front();
  wakeup_->timer.cancel();
}

void Notices::stop() {
  stopped_ = true;
  queue_.clear();
  wakeup_->timer.cancel();
}

asio::awaitable<void> Notices::run_sender() {
  while (!stopped_) {
    if (queue_.empty()) {
      wakeup_->timer.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await wakeup_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    co_await send(text);
  }
}

// One notice; a 429 is sent again after its retry_after, every other failure is dropped.
asio::awaitable<void> Notices::send(const std::string& text) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = url_;
  request.content_type = "application/x-www-form-urlencoded";
  request.body = net::form_encode({{"chat_id", chat_}, {"text", text}});
  request.timeout = kTelegramTimeout;

  for (int attempt = 0; attempt <= kMaxRateLimitRetries && !stopped_; ++attempt) {
    net::HttpResponse response;
    try {
      response = co_await http_.send(request);
    } catch (const net::HttpError&) {
      co_return;
    }
    if (response.status != 429) co_return;
    double retry_after = 1;
    try {
      auto reply = nlohmann::json::parse(response.body);
      retry_after = reply.at("parameters").at("retry_after").get<double>();
    } catch (const std::exception&) {
    }
    retry_after = std::clamp(retry_after, 0.0, kLongestRetryAfter);
    asio::steady_timer pause(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(static_cast<long>(retry_after * 1000)));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace krv
