// The DexScreener batcher against a simulated clock: look-ups go alone and at once when
// the limit allows, share requests when they wait, and requests keep to the limit.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "engine/services/dex_batcher.h"

namespace krv {
namespace {

namespace asio = boost::asio;
using Clock = RateLimiter::Clock;
using json = nlohmann::json;

struct Sent {
  Clock::time_point at;
  std::vector<std::string> mints;
};

// Time moves only when the batcher waits for the limiter: a discrete simulation.
struct Sim {
  asio::io_context io;
  Clock::time_point now = Clock::time_point(std::chrono::hours(1));
  std::vector<Sent> sent;
  std::unique_ptr<DexBatcher> batcher;

  Sim() {
    batcher = std::make_unique<DexBatcher>(
        io.get_executor(),
        [this](std::vector<std::string> mints) -> asio::awaitable<DexAnswer> {
          sent.push_back({now, mints});
          json pairs = json::array();
          for (auto& m : mints) pairs.push_back({{"baseToken", {{"address", m}}}});
          co_return DexAnswer{std::nullopt, pairs};
        },
        [this](asio::awaitable<void> task) { asio::co_spawn(io, std::move(task), asio::detached); },
        DexBatcher::default_limiter([this] { return now; }),
        [this](Clock::duration d) -> asio::awaitable<void> {
          now += d;
          co_await asio::post(io, asio::use_awaitable);
        });
  }

  // Starts a look-up; its answer is checked to carry the mint.
  void lookup(std::string mint, int* answered) {
    asio::co_spawn(
        io,
        [](DexBatcher& b, std::string mint, int* answered) -> asio::awaitable<void> {
          auto answer = co_await b.lookup(mint);
          bool carried = std::any_of(answer->pairs.begin(), answer->pairs.end(),
                                     [&](const json& p) { return p["baseToken"]["address"] == mint; });
          EXPECT_TRUE(carried) << mint;
          ++*answered;
        }(*batcher, std::move(mint), answered),
        asio::detached);
  }

  void run() {
    io.restart();
    io.run();
  }
};

// A minute (with its slack) / 300: 200.33 ms.
const Clock::duration kInterval =
    std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1) + DexBatcher::kWindowSlack) / 300;

TEST(DexBatcher, LightLoadGoesAloneAndAtOnce) {
  Sim sim;
  auto start = sim.now;
  int answered = 0;
  // One at a time, each after the previous answer: the burst lets each go at once.
  for (int i = 0; i < 10; ++i) {
    sim.lookup("mint" + std::to_string(i), &answered);
    sim.run();
  }
  EXPECT_EQ(answered, 10);
  ASSERT_EQ(sim.sent.size(), 10u);
  for (auto& s : sim.sent) {
    EXPECT_EQ(s.at, start);
    EXPECT_EQ(s.mints.size(), 1u);
  }
}

TEST(DexBatcher, WaitingLookupsShareRequestsOfAtMostThirty) {
  Sim sim;
  int answered = 0;
  for (int i = 0; i < 10; ++i) {  // use up the burst
    sim.lookup("warm" + std::to_string(i), &answered);
    sim.run();
  }
  auto start = sim.now;
  sim.sent.clear();
  for (int i = 0; i < 45; ++i) sim.lookup("m" + std::to_string(i), &answered);
  sim.lookup("m0", &answered);  // a second look-up of a waiting mint takes no place of its own
  sim.run();
  EXPECT_EQ(answered, 10 + 46);
  ASSERT_EQ(sim.sent.size(), 2u);
  EXPECT_EQ(sim.sent[0].mints.size(), 30u);
  EXPECT_EQ(sim.sent[1].mints.size(), 15u);
  EXPECT_EQ(sim.sent[0].mints.front(), "m0");  // in arrival order
  EXPECT_EQ(sim.sent[1].mints.front(), "m30");
  EXPECT_GE(sim.sent[0].at - start, Clock::duration::zero());
  EXPECT_EQ(sim.sent[1].at - sim.sent[0].at, kInterval);
}

TEST(DexBatcher, HeavyLoadKeepsToThreeHundredRequestsInAnyMinute) {
  Sim sim;
  int answered = 0;
  int issued = 0;
  constexpr int kClients = 120;
  constexpr int kLookups = 30000;
  // Each client asks again as soon as it has its answer: the batcher is always busy.
  std::function<void(int)> client = [&](int id) {
    if (issued >= kLookups) return;
    std::string mint = "c" + std::to_string(id) + "-" + std::to_string(issued++);
    asio::co_spawn(
        sim.io,
        [&, mint, id]() -> asio::awaitable<void> {
          auto answer = co_await sim.batcher->lookup(mint);
          EXPECT_TRUE(std::any_of(answer->pairs.begin(), answer->pairs.end(),
                                  [&](const json& p) { return p["baseToken"]["address"] == mint; }));
          ++answered;
          client(id);
        },
        asio::detached);
  };
  for (int i = 0; i < kClients; ++i) client(i);
  sim.run();
  EXPECT_EQ(answered, kLookups);  // delayed, never dropped

  // The most sent within `span` of one another.
  auto most_within = [&](Clock::duration span) {
    std::size_t most = 0;
    for (std::size_t i = 0, j = 0; i < sim.sent.size(); ++i) {
      while (j < sim.sent.size() && sim.sent[j].at - sim.sent[i].at <= span) ++j;
      most = std::max(most, j - i);
    }
    return most;
  };
  const std::size_t most_in_a_minute = most_within(std::chrono::seconds(60));
  EXPECT_LE(most_in_a_minute, DexBatcher::kRequestsPerMinute);
  // Delivered up to 100 ms late or early, they still make no minute of 301 at the service.
  EXPECT_LE(most_within(std::chrono::seconds(60) + DexBatcher::kWindowSlack - std::chrono::milliseconds(1)),
            DexBatcher::kRequestsPerMinute);
  EXPECT_GE(most_in_a_minute, 299u);  // and the limit is used in full, not wasted
  for (auto& s : sim.sent) EXPECT_LE(s.mints.size(), DexBatcher::kMaxMintsPerRequest);
  EXPECT_GT(sim.sent.size() * 20, static_cast<std::size_t>(kLookups) / 6);  // sanity: requests were made
  EXPECT_LT(sim.sent.size(), static_cast<std::size_t>(kLookups) / 25);      // mostly full requests
}

TEST(RateLimiter, BurstThenOneEveryInterval) {
  Clock::time_point now(std::chrono::seconds(100));
  RateLimiter limiter(3, std::chrono::seconds(1), [&] { return now; });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.try_take(), Clock::duration::zero());
  EXPECT_EQ(limiter.try_take(), std::chrono::seconds(1));
  now += std::chrono::milliseconds(400);
  EXPECT_EQ(limiter.try_take(), std::chrono::milliseconds(600));
  now += std::chrono::milliseconds(600);
  EXPECT_EQ(limiter.try_take(), Clock::duration::zero());
  now += std::chrono::seconds(10);  // idle time refills the burst, no more
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.try_take(), Clock::duration::zero());
  EXPECT_GT(limiter.try_take(), Clock::duration::zero());
}

// A service's rate as a limiter: taken as fast as it lets go for five minutes, no
// minute holds more than the rate allows, and most of it is used.
TEST(RateLimiter, ARateIsKeptOverEveryMinuteBurstIncluded) {
  for (double rate : {0.5, 1.0, 10.0, 150.0}) {
    SCOPED_TRACE(rate);
    Clock::time_point now(std::chrono::seconds(100));
    RateLimiter limiter = limiter_for_rate(rate, [&] { return now; });
    std::vector<Clock::time_point> sent;
    while (now < Clock::time_point(std::chrono::seconds(400))) {
      const Clock::duration wait = limiter.try_take();
      if (wait == Clock::duration::zero())
        sent.push_back(now);
      else
        now += wait;
    }
    std::size_t most_in_a_minute = 0;
    for (std::size_t i = 0, j = 0; i < sent.size(); ++i) {
      while (j < sent.size() && sent[j] - sent[i] < std::chrono::seconds(60)) ++j;
      most_in_a_minute = std::max(most_in_a_minute, j - i);
    }
    EXPECT_LE(most_in_a_minute, static_cast<std::size_t>(rate * 60));
    EXPECT_GE(most_in_a_minute, static_cast<std::size_t>(rate * 60 * 0.9));
  }
}

// Callers of one pace go by priority, each kind in the order it came, each when the
// limiter lets it.
TEST(Pace, ByPriorityThenEachInTheOrderItCame) {
  boost::asio::io_context io;
  Pace pace(RateLimiter(1, std::chrono::milliseconds(20)));
  std::vector<std::string> order;
  auto caller = [&](std::string name, Pace::Priority priority) -> boost::asio::awaitable<void> {
    co_await pace.turn(priority);
    order.push_back(name);
  };
  using P = Pace::Priority;
  for (auto [name, priority] : std::vector<std::pair<std::string, P>>{
           {"first", P::normal}, {"normal 1", P::normal}, {"normal 2", P::normal}, {"soon", P::soon},
           {"urgent", P::urgent}})
    boost::asio::co_spawn(io, caller(name, priority), boost::asio::detached);
  const auto start = Clock::now();
  io.run();
  // "normal 1" holds the turn (waiting for the limiter) when the others come: the urgent
  // and the soon one overtake "normal 2", which came before them.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "normal 1", "urgent", "soon", "normal 2"}));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(80));  // one every 20 ms after the first
}

}  // namespace
}  // namespace krv
