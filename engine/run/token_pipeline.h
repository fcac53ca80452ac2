#pragma once
// New tokens assessed side by side: every token's assessment and buy run as their
// own task, as many at once as DexScreener's limit can keep busy; further tokens wait
// in arrival order.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace krv {

struct Engine;
struct EngineProfile;
class Logger;

// How many pipelines may run at once. Tokens that never get a pair cost the most
// look-ups (the profile's full schedule), so DexScreener's sustained rate divided by
// that count is the most tokens a second the engine can assess; times the longest a
// pipeline lives (dex_max_wait plus kSpareSeconds) it is the number of pipelines that
// rate keeps running. Never fewer than kMinRunning.
std::size_t pipeline_cap(const EngineProfile& profile, double lookups_per_second);

class TokenPipelines {
 public:
  static constexpr std::size_t kMinRunning = 256;
  // A pipeline's time beyond its waits for DexScreener: look-ups queued in the batcher,
  // the freeze check, the filters and the buy.
  static constexpr double kSpareSeconds = 10.0;
  static constexpr std::size_t kMaxWaiting = 10000;

  using Run = std::function<boost::asio::awaitable<void>(std::string mint)>;
  // Starts a task (the engine's task set, so that Ctrl+C reaches it).
  using Spawn = std::function<void(boost::asio::awaitable<void>)>;

  TokenPipelines(Logger& log, Spawn spawn, Run run, std::size_t max_running, std::size_t max_waiting = kMaxWaiting);
  ~TokenPipelines();
  TokenPipelines(const TokenPipelines&) = delete;
  TokenPipelines& operator=(const TokenPipelines&) = delete;

  // Runs the token's pipeline now, or queues it; past the queue's limit the oldest
  // waiting token is dropped with a warning.
  void submit(std::string mint);

  // Drops the waiting tokens and starts no more (the engine is stopping).
  void stop();

  std::size_t max_running() const;
  std::size_t running() const;
  std::size_t waiting() const;
  std::size_t peak_waiting() const;
  std::size_t dropped() const;

  // Shared with the tasks it starts, which may outlive this handle.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Steps 6 to 12 of one token: assessment, its record and notice, the filters, the buy.
boost::asio::awaitable<void> assess_token(Engine& engine, std::string mint);

}  // namespace krv
