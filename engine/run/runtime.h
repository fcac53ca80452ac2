#pragma once
// Everything the engine runs on, built once at start in the order each part needs
// the others: the task set, the HTTP client, the RPC client, notices, the service
// clients, the trading state, the engine context and the token pipelines.

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/base/settings.h"

namespace krv {

class Logger;
class Clock;
class TaskSet;
class Notices;
class DexScreener;
class Jupiter;
class TradeService;
class TradingState;
class Journal;
class TokenPipelines;
class TelegramUpdates;
class MarketFeeds;
class Recording;
class BlockEngine;
struct Engine;
namespace net {
class HttpClient;
class TlsContext;
}  // namespace net
namespace solana {
class RpcClient;
}

class Runtime {
 public:
  // `settings` already tuned by `profile`; `log`, `clock` and `tls` outlive the runtime.
  // Opens (or creates) the journal at `journal_file`; throws JournalError when it cannot.
  Runtime(boost::asio::any_io_executor executor, Settings settings, const EngineProfile& profile, Logger& log,
          Clock& clock, net::TlsContext& tls, const std::filesystem::path& journal_file);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const { return executor_; }
  net::TlsContext& tls() { return tls_; }
  TaskSet& tasks() { return *tasks_; }
  Notices& notices() { return *notices_; }
  Engine& engine() { return *engine_; }
  TokenPipelines& pipelines() { return *pipelines_; }
  MarketFeeds& feeds() { return *feeds_; }
  // The bot's incoming messages; null without a Telegram token and chat.
  TelegramUpdates* telegram_updates() { return updates_.get(); }

 private:
  // Declared in the order of their making, so nothing outlives what it refers to.
  boost::asio::any_io_executor executor_;
  net::TlsContext& tls_;
  Settings settings_;
  std::unique_ptr<TaskSet> tasks_;
  std::unique_ptr<net::HttpClient> http_;
  std::unique_ptr<solana::RpcClient> client_;
  std::unique_ptr<Notices> notices_;
  std::unique_ptr<TelegramUpdates> updates_;
  std::unique_ptr<DexScreener> dex_;
  std::unique_ptr<Jupiter> jupiter_;
  std::unique_ptr<TradeService> trade_service_;
  std::unique_ptr<BlockEngine> block_engine_;  // null without `jito_url`
  std::unique_ptr<TradingState> trading_;
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<MarketFeeds> feeds_;
  std::unique_ptr<Recording> recording_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<TokenPipelines> pipelines_;
};

// The journal of a run in the working directory: live and dry run keep apart.
std::filesystem::path default_journal_path(const Settings& settings);

// The settings a recording keeps with each session (JSON: those that decide buys and
// exits, tuned, without secrets or addresses), and their hash.
std::string recorded_settings(const Settings& settings, const EngineProfile& profile);
std::string settings_hash(const std::string& recorded);

// The one rule for the node that takes every RPC call: `rpc` when set, else the default.
const std::string& rpc_address(const Settings& settings);

}  // namespace krv
