#pragma once
// How fast a service may be asked: a token bucket, and a turn-taking pace for
// callers that wait for it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

#include "engine/base/async_mutex.h"

namespace krv {

// `burst` requests at once, then one per `interval` (a token bucket, kept as the
// time at which the bucket would be full again, in whole clock ticks so that the
// bound is exact). The clock is injectable so that tests can drive it.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  RateLimiter(std::size_t burst, Clock::duration interval, Now now = &Clock::now);

  // Zero when a request may go now (and counts it), else how long until one may.
  Clock::duration try_take();

  Clock::time_point now() const { return now_(); }

 private:
  Clock::duration interval_;
  Clock::duration tolerance_;
  Clock::time_point theoretical_{};
  Now now_;
};

// A limiter that keeps `requests_per_second` over any minute, a small burst included.
RateLimiter limiter_for_rate(double requests_per_second, RateLimiter::Now now = &RateLimiter::Clock::now);

// Callers take turns in the order they came; each waits until the limiter lets it go.
class Pace {
 public:
  explicit Pace(RateLimiter limiter) : limiter_(std::move(limiter)) {}
  // Returns when a request may go; throws only when cancelled.
  boost::asio::awaitable<void> turn();

 private:
  RateLimiter limiter_;
  AsyncMutex queue_;
};

}  // namespace krv
