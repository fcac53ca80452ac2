#pragma once
// DexScreener look-ups held to the service's rate limit. Look-ups that wait at the
// moment a request may go share that request (the token endpoint takes several
// addresses at once), so a busy stream costs far fewer requests than look-ups.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/services/rate_limiter.h"

namespace krv {

// What one DexScreener request gave; shared by every look-up it carried.
struct DexAnswer {
  std::optional<std::string> failure;  // every carried look-up warns with this text
  nlohmann::json pairs;                // the answer's pairs, or null for a silent "none"
};

class DexBatcher {
 public:
  static constexpr std::size_t kRequestsPerMinute = 300;
  static constexpr std::size_t kBurst = 10;
  static constexpr std::size_t kMaxMintsPerRequest = 30;
  // Added to the limiter's minute, so that arrival jitter never shows as a 301st request.
  static constexpr std::chrono::milliseconds kWindowSlack{100};
  // Look-ups a second over a long busy stretch: full requests at the service's limit
  // (the slack above takes a sixth of a percent off it, which sizing ignores).
  static constexpr double kSustainedLookupsPerSecond =
      static_cast<double>(kRequestsPerMinute * kMaxMintsPerRequest) / 60.0;
  // A burst, then the service's full rate; no minute holds more than its limit.
  static RateLimiter default_limiter(RateLimiter::Now now = &RateLimiter::Clock::now);

  using Answer = std::shared_ptr<const DexAnswer>;
  // One request for these mints; only cancellation may throw out of it.
  using Fetch = std::function<boost::asio::awaitable<DexAnswer>(std::vector<std::string> mints)>;
  // Starts a task (the engine's task set, so that Ctrl+C reaches it).
  using Spawn = std::function<void(boost::asio::awaitable<void>)>;
  using Sleep = std::function<boost::asio::awaitable<void>(RateLimiter::Clock::duration)>;

  // Without `sleep`, waits are real timers on `executor`.
  DexBatcher(boost::asio::any_io_executor executor, Fetch fetch, Spawn spawn, RateLimiter limiter, Sleep sleep = {});
  ~DexBatcher();
  DexBatcher(const DexBatcher&) = delete;
  DexBatcher& operator=(const DexBatcher&) = delete;

  // The answer of the request that carried `mint`. Throws only when cancelled.
  boost::asio::awaitable<Answer> lookup(std::string mint);

  std::size_t waiting() const;
  std::uint64_t requests_sent() const;

  // Shared with the tasks it starts, which may outlive this handle.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace krv
