#pragma once
// The engine's state: one context object handed by reference to every job.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "engine/base/async_mutex.h"
#include "engine/trade/position_book.h"
#include "engine/base/settings.h"
#include "engine/base/tasks.h"

namespace krv {

class Logger;
class Clock;
class Notices;
class DexBatcher;
class TokenPipelines;
namespace net {
class HttpClient;
class TlsContext;
}  // namespace net
namespace solana {
class RpcClient;
}

struct SessionStats {
  std::int64_t tokens_seen = 0;
  std::int64_t tokens_with_dex_data = 0;
  std::int64_t tokens_passed_filters = 0;
  std::int64_t dry_run_buys = 0;
  std::int64_t live_buys = 0;
  std::int64_t simulated_exits_tp = 0;
  std::int64_t simulated_exits_sl = 0;
};

struct Engine {
  Engine(boost::asio::any_io_executor executor, Settings settings, Logger& log, Clock& clock, net::TlsContext& tls);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  boost::asio::any_io_executor executor;
  Settings settings;  // read-only once the run has begun
  const EngineProfile* ENGINE = &ELITE;
  SessionStats stats;
  PositionBook positions;
  std::deque<double> trade_timestamps;
  double LAST_STATS_PRINT = 0;
  AsyncMutex buy_lock;  // buys pass one at a time: gates to registration

  Logger& log;
  Clock& clock;
  net::TlsContext& tls;
  std::unique_ptr<net::HttpClient> http;
  std::unique_ptr<Notices> notices;
  // The shared RPC client: absent at start, created on first need (chain.h),
  // then kept for the life of the process. Declared after `http`, which it uses.
  std::unique_ptr<solana::RpcClient> client;
  TaskSet tasks;
  std::unique_ptr<DexBatcher> dex;               // created on first look-up
  std::unique_ptr<TokenPipelines> pipelines;     // created when the listener starts

  // Writes the notice's record and sends it to Telegram when configured.
  void tg(std::string msg);
};

}  // namespace krv
