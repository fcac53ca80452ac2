#include "engine/run/runtime.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/base/tasks.h"
#include "engine/net/http_client.h"
#include "engine/run/market_feeds.h"
#include "engine/run/token_pipeline.h"
#include "engine/services/block_engine.h"
#include "engine/services/dex_batcher.h"
#include "engine/services/dexscreener.h"
#include "engine/services/jupiter.h"
#include "engine/services/notices.h"
#include "engine/services/telegram_updates.h"
#include "engine/services/trade_service.h"
#include "engine/solana/rpc_client.h"
#include "engine/trade/engine.h"
#include "engine/trade/journal.h"
#include "engine/trade/recording.h"
#include "engine/trade/trading_state.h"

namespace krv {

namespace asio = boost::asio;

const std::string& rpc_address(const Settings& s) { return s.RPC.empty() ? s.endpoints.solana_rpc : s.RPC; }

std::filesystem::path default_journal_path(const Settings& s) { return journal_path(s.DRY_RUN); }

namespace {

// A command sent this long before the start may still be meant for this run (a clock
// a little off, a restart); anything older waited a day in Telegram's queue, perhaps.
constexpr double kFreshCommandSlack = 60.0;

// Live trading without its journal would forget what it bought: that throws. A
// dry run moves no money and goes on with a journal in memory.
Journal open_journal(const std::filesystem::path& file, bool dry_run, Logger& log) {
  try {
    return Journal::open(file);
  } catch (const JournalError& e) {
    if (!dry_run) throw;
    log.warning(std::string("[JOURNAL] ") + e.what() + " – the dry run goes on with a journal in memory.");
  }
  return Journal::in_memory();
}

}  // namespace

Runtime::Runtime(asio::any_io_executor executor, Settings settings, const EngineProfile& profile, Logger& log,
                 Clock& clock, net::TlsContext& tls, const std::filesystem::path& journal_file)
    : executor_(executor), tls_(tls), settings_(std::move(settings)) {
  const Settings& s = settings_;
  const Endpoints& at = s.endpoints;
  tasks_ = std::make_unique<TaskSet>(executor);
  auto spawn = [tasks = tasks_.get()](asio::awaitable<void> task) { tasks->spawn(std::move(task)); };
  http_ = std::make_unique<net::HttpClient>(executor, tls);
  client_ = std::make_unique<solana::RpcClient>(*http_, rpc_address(s));
  notices_ = std::make_unique<Notices>(executor, log, *http_, at.telegram_api, s.TG_TOKEN, s.TG_CHAT);
  if (notices_->telegram_on())
    updates_ = std::make_unique<TelegramUpdates>(*http_, log, at.telegram_api, s.TG_TOKEN,
                                                 clock.now() - kFreshCommandSlack);
  dex_ = std::make_unique<DexScreener>(executor, *http_, at.dexscreener_tokens, spawn);
  jupiter_ = std::make_unique<Jupiter>(*http_, at.jupiter_price, at.jupiter_swap, s.jupiter_api_key,
                                       limiter_for_rate(s.jupiter_requests_per_second));
  trade_service_ = std::make_unique<TradeService>(*http_, at.pump_api, s.PRIORITY_FEE);
  if (!s.JITO_URL.empty()) block_engine_ = std::make_unique<BlockEngine>(*http_, s.JITO_URL);
  trading_ = std::make_unique<TradingState>(clock.now());
  trading_->shown_exits = shown_exits(s);
  journal_ = std::make_unique<Journal>(open_journal(journal_file, s.DRY_RUN, log));
  feeds_ = std::make_unique<MarketFeeds>(executor, tls, log, s);
  // Beside the journal: data/recordings/ for the engine, a test's own folder for a test.
  recording_ = std::make_unique<Recording>(journal_file.parent_path() / "recordings", s.RECORD);
  const std::string recorded = recorded_settings(s, profile);
  recording_->start_session(clock.now(), recorded, settings_hash(recorded));
  engine_ = std::make_unique<Engine>(Engine{s, &profile, log, clock, *tasks_, *notices_, *client_, *dex_, *jupiter_,
                                            *trade_service_, *trading_, *journal_, *feeds_, *recording_,
                                            block_engine_.get()});
  feeds_->attach(*engine_);
  pipelines_ = std::make_unique<TokenPipelines>(
      log, spawn, [e = engine_.get()](std::string mint) { return assess_token(*e, std::move(mint)); },
      pipeline_cap(profile, DexBatcher::kSustainedLookupsPerSecond));
}

Runtime::~Runtime() {
  // What the last second queued is kept.
  if (recording_) recording_->flush();
}

std::string recorded_settings(const Settings& s, const EngineProfile& profile) {
  // What decides buys and exits: the keys as config.json gives them (a replay tunes them
  // again with the profile), and the limits the profile made of them; no secret, no address.
  nlohmann::ordered_json j;
  j["engine"] = profile.label;
  j["config"] = decision_config(s);
  j["tuned"]["min_confidence"] = s.MIN_CONFIDENCE_TO_BUY;
  j["tuned"]["max_trades_per_hour"] = s.MAX_TRADES_PER_HOUR;
  j["tuned"]["max_open_positions"] = s.MAX_OPEN_POSITIONS;
  return j.dump();
}

std::string settings_hash(const std::string& recorded) {
  // FNV-1a, 64 bits: the same settings give the same text, and so the same hash, on any machine.
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : recorded) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

}  // namespace krv
