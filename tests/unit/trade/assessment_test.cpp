// The look-up plan of a token that never gets a pair: the waits the assessment makes,
// whose count is also what one token costs DexScreener.

#include <gtest/gtest.h>

#include "engine/base/settings.h"
#include "engine/trade/assessment.h"

namespace krv {
namespace {

EngineProfile elite_with(double initial, double boost, std::vector<double> schedule, double max_wait) {
  EngineProfile p = ELITE;
  p.dex_initial_delay = initial;
  p.early_entry_boost = boost;
  p.dex_retry_schedule = std::move(schedule);
  p.dex_max_wait = max_wait;
  return p;
}

TEST(DexLookupWaits, FirstWaitThenScheduleWithinMaxWait) {
  struct Case {
    const char* name;
    EngineProfile profile;
    std::vector<double> waits;
  } cases[] = {
      {"ELITE: the whole schedule fits in 20 s", ELITE, {0.5, 1.5, 2.0, 3.0, 3.0, 3.0}},
      {"the boost never brings the first wait under 0.3 s", elite_with(0.5, 0.5, {1.0}, 20), {0.3, 1.0}},
      {"no schedule: one look-up", elite_with(1.0, 0.0, {}, 20), {1.0}},
      {"a total of exactly max_wait still waits", elite_with(1.0, 0.0, {2.0, 2.0}, 5.0), {1.0, 2.0, 2.0}},
      // The first retry that would pass max_wait ends the plan, even when a later one would fit.
      {"stops at the first retry past max_wait", elite_with(1.0, 0.0, {1.0, 10.0, 1.0}, 5.0), {1.0, 1.0}},
      {"the first wait alone past max_wait still looks once", elite_with(3.0, 0.0, {1.0}, 2.0), {3.0}},
  };
  for (const auto& c : cases) EXPECT_EQ(dex_lookup_waits(c.profile), c.waits) << c.name;
}

}  // namespace
}  // namespace krv
