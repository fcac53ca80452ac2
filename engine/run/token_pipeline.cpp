#include "engine/run/token_pipeline.h"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <deque>
#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/base/settings.h"
#include "engine/base/tasks.h"
#include "engine/run/market_feeds.h"
#include "engine/services/notices.h"
#include "engine/text/format.h"
#include "engine/trade/assessment.h"
#include "engine/trade/buy.h"
#include "engine/trade/engine.h"
#include "engine/trade/recording.h"
#include "engine/trade/risk_model.h"
#include "engine/trade/trading_state.h"

namespace krv {

namespace asio = boost::asio;

struct TokenPipelines::State {
  Logger& log;
  Spawn spawn;
  Run run;
  std::size_t max_running;
  std::size_t max_waiting;
  std::deque<std::string> queue;
  std::size_t running = 0;
  std::size_t peak_waiting = 0;
  std::size_t dropped = 0;
  bool stopped = false;
};

namespace {

using State = TokenPipelines::State;

asio::awaitable<void> guarded(std::shared_ptr<State> s, std::string mint);

void start(const std::shared_ptr<State>& s, std::string mint) {
  ++s->running;
  s->spawn(guarded(s, std::move(mint)));
}

void finished(const std::shared_ptr<State>& s) {
  --s->running;
  if (s->stopped || s->queue.empty()) return;
  std::string next = std::move(s->queue.front());
  s->queue.pop_front();
  start(s, std::move(next));
}

asio::awaitable<void> guarded(std::shared_ptr<State> s, std::string mint) {
  bool cancelled = false;
  try {
    co_await s->run(mint);
  } catch (const std::exception& e) {
    if (is_cancellation(e))
      cancelled = true;
    else
      s->log.error("[ASSESS] Error assessing " + mint + ": " + e.what());
  }
  // A pipeline that ends as the engine stops must not start the next token.
  if (cancelled || (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    s->stopped = true;
    s->queue.clear();
    --s->running;
    if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    co_return;
  }
  finished(s);
}

}  // namespace

std::size_t pipeline_cap(const EngineProfile& profile, double lookups_per_second) {
  double lookups_per_token = static_cast<double>(dex_lookup_waits(profile).size());
  double lifetime = profile.dex_max_wait + TokenPipelines::kSpareSeconds;
  double cap = std::ceil(lookups_per_second * lifetime / lookups_per_token);
  return std::max(TokenPipelines::kMinRunning, static_cast<std::size_t>(cap));
}

TokenPipelines::TokenPipelines(Logger& log, Spawn spawn, Run run, std::size_t max_running, std::size_t max_waiting)
    : state_(std::make_shared<State>(State{log, std::move(spawn), std::move(run), max_running, max_waiting, {}, 0, 0, 0, false})) {}

TokenPipelines::~TokenPipelines() = default;

void TokenPipelines::submit(std::string mint) {
  auto& s = state_;
  if (s->stopped) return;
  if (s->running < s->max_running) {
    start(s, std::move(mint));
    return;
  }
  s->queue.push_back(std::move(mint));
  if (s->queue.size() > s->max_waiting) {
    s->log.warning("[WS] Backlog full – dropping " + s->queue.front());
    s->queue.pop_front();
    ++s->dropped;
  }
  s->peak_waiting = std::max(s->peak_waiting, s->queue.size());
}

void TokenPipelines::stop() {
  state_->stopped = true;
  state_->queue.clear();
}

std::size_t TokenPipelines::max_running() const { return state_->max_running; }
std::size_t TokenPipelines::running() const { return state_->running; }
std::size_t TokenPipelines::waiting() const { return state_->queue.size(); }
std::size_t TokenPipelines::peak_waiting() const { return state_->peak_waiting; }
std::size_t TokenPipelines::dropped() const { return state_->dropped; }

asio::awaitable<void> assess_token(Engine& e, std::string mint) {
  auto risk = co_await get_risk_with_retries(e, mint);
  if (!risk) co_return;
  // Its curve goes on into the recording, bought or not; nothing here waits for it.
  follow_for_recording(e, mint);
  e.trading.stats.tokens_with_dex_data++;
  std::string short_mint = text::first6(mint);
  e.log.info(text::printf("[RISK] %s | Conf %.1f | %s", short_mint.c_str(), risk->confidence, risk->reason.c_str()));
  e.notices.tg("📊 RISK " + short_mint + " | Conf " + text::fixed(risk->confidence, 1) + "\n" + risk->reason);
  const bool passed = risk_passes(e, *risk);
  if (e.recording.on()) {
    nlohmann::ordered_json outcome;
    outcome["passed"] = passed;
    outcome["confidence"] = risk->confidence;
    outcome["reason"] = risk->reason;
    e.recording.note("assessment", mint, outcome.dump(), e.clock.now());
  }
  if (!passed) co_return;
  e.trading.stats.tokens_passed_filters++;
  co_await execute_buy(e, mint, *risk);
}

}  // namespace krv
