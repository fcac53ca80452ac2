#include "engine/services/rate_limiter.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

namespace krv {

namespace asio = boost::asio;
using Clock = RateLimiter::Clock;

RateLimiter::RateLimiter(std::size_t burst, Clock::duration interval, Now now, std::optional<Window> window)
    : interval_(interval),
      tolerance_(interval * static_cast<Clock::rep>(burst > 0 ? burst - 1 : 0)),
      now_(std::move(now)),
      window_(window) {}

Clock::duration RateLimiter::try_take() {
  auto t = now_();
  auto earliest = theoretical_ - tolerance_;
  if (window_ && taken_.size() >= window_->count) {
    // The oldest of the last `count` must have left every span that holds `t`.
    earliest = std::max(earliest, taken_.front() + window_->span + Clock::duration(1));
  }
  if (earliest > t) return earliest - t;
  theoretical_ = std::max(theoretical_, t) + interval_;
  if (window_) {
    taken_.push_back(t);
    if (taken_.size() > window_->count) taken_.pop_front();
  }
  return Clock::duration::zero();
}

RateLimiter limiter_for_rate(double requests_per_second, RateLimiter::Now now) {
  // A burst of a tenth of a minute's requests (1 to 5), the rest spread evenly, so
  // that burst and steady rate together never pass the minute's share.
  const double per_minute = requests_per_second * 60.0;
  const std::size_t burst = static_cast<std::size_t>(std::clamp(std::floor(per_minute / 10.0), 1.0, 5.0));
  const double steady = per_minute - static_cast<double>(burst);
  const std::chrono::duration<double> interval =
      steady >= 1.0 ? std::chrono::duration<double>(60.0 / steady) : std::chrono::duration<double>(1.0 / requests_per_second);
  return RateLimiter(burst, std::chrono::ceil<Clock::duration>(interval), std::move(now));
}

struct Pace::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor, Clock::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;
};

asio::awaitable<void> Pace::turn(Priority priority) {
  if (busy_) {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    auto& queue = queues_[static_cast<int>(priority)];
    queue.push_back(waiter);
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!waiter->granted) {
      queue.erase(std::find(queue.begin(), queue.end(), waiter));
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  busy_ = true;  // handed over, or taken when no one had it
  struct Release {
    Pace& pace;
    ~Release() { pace.hand_over(); }
  } release{*this};
  for (;;) {
    const Clock::duration wait = limiter_.try_take();
    if (wait == Clock::duration::zero()) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void Pace::hand_over() {
  for (auto& queue : queues_) {
    if (queue.empty()) continue;
    // Straight to the next in line, so that no newcomer can overtake it.
    auto next = queue.front();
    queue.pop_front();
    next->granted = true;
    next->timer.cancel();
    return;
  }
  busy_ = false;
}

}  // namespace krv
