// The settings a replay runs: the recording's own, a config file's decision keys (never
// its secrets), --set changes and every --sweep combination.

#include "engine/replay/settings_sets.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace krv::replay {
namespace {

using ojson = nlohmann::ordered_json;

// The order of the keys matters, since the changes of a set are expected in this order.
const ojson kRecorded = {{"dry_run", true}, {"take_profit_percent", 250}, {"stop_loss_percent", 60},
                         {"min_confidence_score", 70}, {"max_open_positions", 8}};

TEST(SettingsSets, AssignmentsReadNumbersTruthsAndTextsAndRefuseWhatNoReplayDecidesWith) {
  EXPECT_EQ(parse_assignment("take_profit_percent=100").second, ojson(100));
  EXPECT_EQ(parse_assignment("exit_on_creator_sell=true").second, ojson(true));
  EXPECT_EQ(parse_assignment("sell_route=auto").second, ojson("auto"));
  // A sweep is split at its commas and each part is read as a value of its own, whole or
  // fractional.
  EXPECT_EQ(parse_sweep("stop_loss_percent=20,40.5").second, (std::vector<ojson>{20, 40.5}));
  // The first three are malformed: no equals sign, no key, no value. The others are well formed
  // but name keys that a replay does not take.
  for (const char* bad : {"take_profit_percent", "=5", "take_profit_percent=", "private_key=[1,2]", "rpc=http://x",
                          "telegram_token=abc"})
    EXPECT_THROW(parse_assignment(bad), SettingsSetError) << bad;
  // An empty part between two commas is refused, not skipped.
  EXPECT_THROW(parse_sweep("stop_loss_percent=20,,30"), SettingsSetError);
}

TEST(SettingsSets, ConfigsSetsAndSweepsMultiplyInOrder) {
  SettingsChoice choice;
  // A config file's secrets and addresses are never taken.
  choice.configs = {ojson{{"take_profit_percent", 100}, {"private_key", "secret"}, {"rpc", "http://node"}},
                    ojson{{"stop_loss_percent", 30}}};
  // Applies to every set, whichever config it starts from.
  choice.assignments = {{"max_open_positions", 2}};
  // Two configs times two times two sweep values make 8 sets. The last sweep turns fastest: within
  // a config, #1 to #4 pair confidence and hold as 10 and 1, 10 and 5, 20 and 1, 20 and 5.
  choice.sweeps = {{"min_confidence_score", {ojson(10), ojson(20)}}, {"max_hold_minutes", {ojson(1), ojson(5)}}};
  const std::vector<SettingsSet> sets = settings_sets(kRecorded, choice);
  ASSERT_EQ(sets.size(), 8u);
  EXPECT_EQ(sets[0].name, "set 1 #1");
  EXPECT_EQ(sets[7].name, "set 2 #4");
  EXPECT_FALSE(sets[0].config.contains("private_key"));
  EXPECT_FALSE(sets[0].config.contains("rpc"));
  // In the recorded settings' order, then the keys they lack.
  EXPECT_EQ(sets[0].changes, (ojson{{"take_profit_percent", 100}, {"min_confidence_score", 10},
                                    {"max_open_positions", 2}, {"max_hold_minutes", 1}}));
  EXPECT_EQ(sets[1].changes["max_hold_minutes"], 5);
  EXPECT_EQ(sets[2].changes["min_confidence_score"], 20);
  // Index 5 is the second config's #2. Its take profit is not listed, because it stays as
  // recorded, and ordered_json compares the order of the keys as well as their values.
  EXPECT_EQ(sets[5].changes, (ojson{{"stop_loss_percent", 30}, {"min_confidence_score", 10},
                                    {"max_open_positions", 2}, {"max_hold_minutes", 5}}));
  // Tuned as the engine tunes them at its start.
  EXPECT_DOUBLE_EQ(sets[0].settings.MIN_CONFIDENCE_TO_BUY, std::clamp(10 + ELITE.min_conf_add, 0.0, 100.0));
  // The take profit arrives as configured, while the confidence above is shifted by the engine
  // profile and clamped to 0 to 100.
  EXPECT_DOUBLE_EQ(sets[0].settings.TP, 100);
  EXPECT_DOUBLE_EQ(sets[7].settings.SL, 30);
}

TEST(SettingsSets, TheRecordingsOwnByDefaultAndRefusedValuesNamed) {
  // With nothing chosen there is still one set: the recorded settings themselves, with no changes.
  const std::vector<SettingsSet> own = settings_sets(kRecorded, SettingsChoice{});
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].name, "recorded");
  EXPECT_TRUE(own[0].changes.empty());
  EXPECT_DOUBLE_EQ(own[0].settings.TP, 250);
  SettingsChoice bad;
  // Text where a number is needed; the error has to name the key, so that the user can tell which
  // of several settings was refused.
  bad.assignments = {{"stop_loss_percent", ojson("lots")}};
  try {
    settings_sets(kRecorded, bad);
    FAIL() << "a refused value went through";
  } catch (const SettingsSetError& ex) {
    EXPECT_NE(std::string(ex.what()).find("stop_loss_percent"), std::string::npos) << ex.what();
  }
}

}  // namespace
}  // namespace krv::replay
