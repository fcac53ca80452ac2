#pragma once
// How fast a service may be asked: a token bucket, and a turn-taking pace for
// callers that wait for it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>


namespace krv {

// `burst` requests at once, then one per `interval` (a token bucket, kept as the
// time at which the bucket would be full again, in whole clock ticks so that the
// bound is exact). The clock is injectable so that tests can drive it.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // At most `count` requests in any `span`, however the bucket would let them go: a
  // service's own "N a minute" can then be used in full without a minute going over.
  struct Window {
    std::size_t count;
    Clock::duration span;
  };

  RateLimiter(std::size_t burst, Clock::duration interval, Now now = &Clock::now,
              std::optional<Window> window = std::nullopt);

  // Zero when a request may go now (and counts it), else how long until one may.
  Clock::duration try_take();

  Clock::time_point now() const { return now_(); }

 private:
  Clock::duration interval_;
  Clock::duration tolerance_;
  Clock::time_point theoretical_{};
  Now now_;
  std::optional<Window> window_;
  std::deque<Clock::time_point> taken_;  // the last `window_->count` requests
};

// A limiter that keeps `requests_per_second` over any minute, a small burst included.
RateLimiter limiter_for_rate(double requests_per_second, RateLimiter::Now now = &RateLimiter::Clock::now);

// Callers take turns by priority, each kind in the order it came; each waits until
// the limiter lets it go.
class Pace {
 public:
  // urgent before soon before normal.
  enum class Priority { urgent, soon, normal };

  explicit Pace(RateLimiter limiter) : limiter_(std::move(limiter)) {}
  Pace(const Pace&) = delete;
  Pace& operator=(const Pace&) = delete;

  // Returns when a request may go; throws only when cancelled.
  boost::asio::awaitable<void> turn(Priority priority = Priority::normal);

 private:
  struct Waiter;
  void hand_over();

  RateLimiter limiter_;
  bool busy_ = false;
  std::deque<std::shared_ptr<Waiter>> queues_[3];  // by priority
};

}  // namespace krv
