// Tokens side by side: the number of pipelines sized by DexScreener's limit, the waiting
// queue in arrival order with its oldest entry dropped when full, errors logged, Ctrl+C
// stopping all.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <set>

#include "engine/base/settings.h"
#include "engine/base/tasks.h"
#include "engine/run/token_pipeline.h"
#include "engine/services/dex_batcher.h"
#include "unit/support/engine_fixture.h"

namespace krv {
namespace {

namespace asio = boost::asio;
using unit::EngineFixture;

// Pipelines that run until the test lets them finish (or fail).
struct Gates {
  explicit Gates(asio::io_context& context) : io(context) {}
  asio::io_context& io;
  std::vector<std::string> started;
  std::map<std::string, std::shared_ptr<asio::steady_timer>> gates;
  std::set<std::string> opened;
  std::set<std::string> failing;

  asio::awaitable<void> run(std::string mint) {
    started.push_back(mint);
    auto gate = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    gates[mint] = gate;
    try {
      co_await gate->async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      if (!opened.count(mint)) throw;  // cancelled, not let through
    }
    if (failing.count(mint)) throw std::runtime_error("volume.m5 cannot be read as a number: null");
  }

  void finish(const std::string& mint) {
    opened.insert(mint);
    gates.at(mint)->cancel();
    io.restart();
    io.poll();
  }
};

EngineProfile profile_with(std::vector<double> schedule, double max_wait) {
  EngineProfile p = ELITE;
  p.dex_retry_schedule = std::move(schedule);
  p.dex_max_wait = max_wait;
  return p;
}

// Look-ups a second ÷ look-ups a token × (max wait + spare seconds), rounded up, at least 256.
TEST(PipelineCap, TokensDexScreenerAllowsTimesTheLongestLife) {
  struct Case {
    const char* name;
    EngineProfile profile;
    double lookups_per_second;
    std::size_t cap;
  } cases[] = {
      {"ELITE at the batcher's sustained rate, the service's 300 requests a minute: 25 tokens/s × 30 s", ELITE,
       DexBatcher::kSustainedLookupsPerSecond, 750},
      {"ELITE a little under it: 24.17 tokens/s × 30 s", ELITE, 145, 725},
      {"one look-up a token: six times the tokens", profile_with({}, 20), 145, 4350},
      {"a shorter max wait cuts both look-ups (3) and life (15 s)", profile_with({1.5, 2.0, 3.0}, 5), 145, 725},
      {"a longer max wait keeps pipelines longer", profile_with({1.5, 2.0, 3.0, 3.0, 3.0}, 50), 145, 1450},
      {"a fraction of a pipeline is rounded up", ELITE, 100.1, 501},
      {"just above the floor", ELITE, 52, 260},
      {"just under the floor is lifted to it", ELITE, 51, TokenPipelines::kMinRunning},
      {"a slow service never brings it under the floor", ELITE, 10, TokenPipelines::kMinRunning},
  };
  for (const auto& c : cases) EXPECT_EQ(pipeline_cap(c.profile, c.lookups_per_second), c.cap) << c.name;
  EXPECT_DOUBLE_EQ(DexBatcher::kSustainedLookupsPerSecond, 300.0 * 30 / 60);
}

TEST(TokenPipelines, BoundedRunningQueueInOrderOldestDropped) {
  EngineFixture fx;
  Gates g(fx.io);
  TokenPipelines p(
      fx.log(), [&](asio::awaitable<void> t) { asio::co_spawn(fx.io, std::move(t), asio::detached); },
      [&](std::string mint) { return g.run(std::move(mint)); }, 2, 3);
  for (int i = 1; i <= 7; ++i) p.submit("t" + std::to_string(i));
  fx.io.poll();
  EXPECT_EQ(g.started, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(p.running(), 2u);
  EXPECT_EQ(p.waiting(), 3u);
  EXPECT_EQ(p.peak_waiting(), 3u);
  EXPECT_EQ(p.dropped(), 2u);
  EXPECT_EQ(fx.records(), (std::vector<unit::Record>{{"WARNING", "[WS] Backlog full – dropping t3"},
                                                         {"WARNING", "[WS] Backlog full – dropping t4"}}));

  g.failing.insert("t2");
  g.finish("t2");  // its error is logged and the oldest waiting token starts
  EXPECT_EQ(fx.records().back(),
            (unit::Record{"ERROR", "[ASSESS] Error assessing t2: volume.m5 cannot be read as a number: null"}));
  g.finish("t1");
  EXPECT_EQ(g.started, (std::vector<std::string>{"t1", "t2", "t5", "t6"}));
  g.finish("t5");
  g.finish("t6");
  EXPECT_EQ(g.started, (std::vector<std::string>{"t1", "t2", "t5", "t6", "t7"}));
  g.finish("t7");
  EXPECT_EQ(p.running(), 0u);
  EXPECT_EQ(p.waiting(), 0u);

  p.submit("t8");  // with room again, a token starts at once
  fx.io.restart();
  fx.io.poll();
  EXPECT_EQ(g.started.back(), "t8");
  g.finish("t8");
}

TEST(TokenPipelines, CancellingTheTasksEndsRunningPipelinesAndStartsNoWaitingOne) {
  EngineFixture fx;
  Gates g(fx.io);
  TaskSet tasks(fx.io.get_executor());
  TokenPipelines p(
      fx.log(), [&](asio::awaitable<void> t) { tasks.spawn(std::move(t)); },
      [&](std::string mint) { return g.run(std::move(mint)); }, 2, 10);
  for (int i = 1; i <= 5; ++i) p.submit("t" + std::to_string(i));
  fx.io.poll();
  EXPECT_EQ(tasks.running(), 2u);
  tasks.cancel_all();
  fx.io.restart();
  fx.io.poll();
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_EQ(g.started, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(p.running(), 0u);
  EXPECT_EQ(p.waiting(), 0u);
  EXPECT_TRUE(fx.records().empty());  // cancellation is no error
  p.submit("t6");
  fx.io.poll();
  EXPECT_EQ(g.started.size(), 2u);
}

}  // namespace
}  // namespace krv
