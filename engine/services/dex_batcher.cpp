#include "engine/services/dex_batcher.h"

#include <algorithm>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

namespace krv {

namespace asio = boost::asio;
using Clock = RateLimiter::Clock;

RateLimiter DexBatcher::default_limiter(RateLimiter::Now now) {
  // The burst, then one request every minute / 300; the window keeps any minute (the
  // burst's included) at 300, so a busy stream uses the whole limit. The minute is
  // counted 100 ms long: requests spaced exactly at the limit would otherwise put a
  // 301st inside the service's own minute whenever the network delays the first.
  constexpr auto minute = std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1) + kWindowSlack);
  constexpr Clock::duration interval(minute.count() / static_cast<Clock::rep>(kRequestsPerMinute));
  return RateLimiter(kBurst, interval, std::move(now), RateLimiter::Window{kRequestsPerMinute, minute});
}

namespace {

struct Waiter {
  std::string mint;
  asio::steady_timer timer;
  DexBatcher::Answer answer;
  bool abandoned = false;
};

}  // namespace

struct DexBatcher::State {
  asio::any_io_executor executor;
  Fetch fetch;
  Spawn spawn;
  RateLimiter limiter;
  Sleep sleep;
  std::deque<std::shared_ptr<Waiter>> queue;
  bool dispatching = false;
  std::uint64_t requests = 0;
};

namespace {

asio::awaitable<void> timer_sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> run_request(std::shared_ptr<DexBatcher::State> s, std::vector<std::string> mints,
                                  std::vector<std::shared_ptr<Waiter>> carried) {
  DexBatcher::Answer answer;
  try {
    answer = std::make_shared<DexAnswer>(co_await s->fetch(std::move(mints)));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    answer = std::make_shared<DexAnswer>(DexAnswer{e.what(), nullptr});
  } catch (const std::exception& e) {
    // A look-up must never wait for ever, whatever the request did.
    answer = std::make_shared<DexAnswer>(DexAnswer{e.what(), nullptr});
  }
  for (auto& w : carried) {
    w->answer = answer;
    w->timer.cancel();
  }
}

// Takes every waiting look-up, up to the request's capacity of distinct mints.
void take_batch(DexBatcher::State& s, std::vector<std::string>& mints, std::vector<std::shared_ptr<Waiter>>& carried) {
  std::deque<std::shared_ptr<Waiter>> rest;
  for (auto& w : s.queue) {
    if (w->abandoned) continue;
    bool known = std::find(mints.begin(), mints.end(), w->mint) != mints.end();
    if (!known && mints.size() < DexBatcher::kMaxMintsPerRequest) {
      mints.push_back(w->mint);
      known = true;
    }
    if (known)
      carried.push_back(std::move(w));
    else
      rest.push_back(std::move(w));
  }
  s.queue.swap(rest);
}

asio::awaitable<void> dispatch(std::shared_ptr<DexBatcher::State> s) {
  try {
    for (;;) {
      while (!s->queue.empty() && s->queue.front()->abandoned) s->queue.pop_front();
      if (s->queue.empty()) break;
      auto wait = s->limiter.try_take();
      if (wait > Clock::duration::zero()) {
        co_await s->sleep(wait);
        continue;
      }
      std::vector<std::string> mints;
      std::vector<std::shared_ptr<Waiter>> carried;
      take_batch(*s, mints, carried);
      ++s->requests;
      // Requests run side by side: a slow answer must not hold back the next request.
      s->spawn(run_request(s, std::move(mints), std::move(carried)));
    }
  } catch (...) {
    s->dispatching = false;
    throw;
  }
  s->dispatching = false;
}

}  // namespace

DexBatcher::DexBatcher(asio::any_io_executor executor, Fetch fetch, Spawn spawn, RateLimiter limiter, Sleep sleep)
    : state_(std::make_shared<State>(State{std::move(executor), std::move(fetch), std::move(spawn),
                                           std::move(limiter), sleep ? std::move(sleep) : Sleep(&timer_sleep),
                                           {}, false, 0})) {}

DexBatcher::~DexBatcher() = default;

asio::awaitable<DexBatcher::Answer> DexBatcher::lookup(std::string mint) {
  auto s = state_;
  auto w = std::make_shared<Waiter>(Waiter{std::move(mint), asio::steady_timer(s->executor, Clock::time_point::max()),
                                           nullptr, false});
  // However this look-up ends, a request that has not carried it yet must not.
  struct Leave {
    Waiter& w;
    ~Leave() { w.abandoned = true; }
  } leave{*w};
  s->queue.push_back(w);
  if (!s->dispatching) {
    s->dispatching = true;
    s->spawn(dispatch(s));
  }
  // A new task may start inline, so the answer can be here before this waits at all.
  if (!w->answer) {
    boost::system::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The answer wakes the timer too; a cancelled caller must not take it as its own.
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (!w->answer || cancelled != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return w->answer;
}

std::size_t DexBatcher::waiting() const {
  return static_cast<std::size_t>(
      std::count_if(state_->queue.begin(), state_->queue.end(), [](const auto& w) { return !w->abandoned; }));
}

std::uint64_t DexBatcher::requests_sent() const { return state_->requests; }

}  // namespace krv
