#include "config/keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "config/write.h"

namespace krv::config {
namespace {

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The committed sample is what the table writes; after a change to the table,
// write the new text into config.sample.json.
TEST(Keys, SampleFileIsTheTableWritten) {
  EXPECT_EQ(file_bytes(KRV_SOURCE_DIR "/config.sample.json"), file_text(sample_settings()));
}

TEST(Keys, KeysAreUniqueAndFoundByName) {
  std::set<std::string> seen;
  for (const Row& r : rows()) {
    EXPECT_TRUE(seen.insert(r.key).second) << r.key;
    EXPECT_EQ(&row(r.key), &r);
  }
  EXPECT_EQ(row("dry_run").kind, Kind::Truth);
  EXPECT_EQ(row("telegram_command_user_ids").kind, Kind::UserIds);
  EXPECT_THROW(row("endpoints"), std::out_of_range);
}

// The panel starts from the engine's defaults but for the placeholder address,
// and leaves out the wallet key, which it never shows, the live-mode fee allowance and
// Jupiter's rate, which only a key changes.
TEST(Keys, PanelDefaultsDifferFromTheEnginesOnlyInRpcAndTheHiddenKeys) {
  const Json sample = sample_settings();
  const Json panel = panel_defaults();
  std::vector<std::string> sample_keys, panel_keys;
  for (const auto& [key, value] : sample.items())
    if (key != "private_key" && key != "fee_allowance_sol" && key != "jupiter_requests_per_second")
      sample_keys.push_back(key);
  for (const auto& [key, value] : panel.items()) {
    panel_keys.push_back(key);
    if (key != "rpc") {
      EXPECT_EQ(value, sample[key]) << key;
    }
  }
  EXPECT_EQ(panel_keys, sample_keys);
  EXPECT_EQ(panel["rpc"], "https://mainnet.helius-rpc.com/?api-key=YOUR_API_KEY_HERE");
  EXPECT_EQ(sample["rpc"], "");
  EXPECT_FALSE(row("private_key").shown_by_panel());
  EXPECT_FALSE(row("fee_allowance_sol").shown_by_panel());
  EXPECT_FALSE(row("jupiter_requests_per_second").shown_by_panel());
  // A path and user ids: nothing secret, and a way to set the wallet from the panel.
  EXPECT_TRUE(row("private_key_file").shown_by_panel());
  EXPECT_TRUE(row("telegram_command_user_ids").shown_by_panel());
}

// Zero SOL buys nothing and more than all the SOL there is cannot be paid: both are slips.
TEST(Keys, BuyAmountIsAboveZeroAndAtMostABillion) {
  const Row& buy = row("buy_amount_sol");
  struct Case {
    double value;
    std::optional<std::string> problem;
  } cases[] = {
      {0.25, std::nullopt},
      {1e-9, std::nullopt},
      {1e9, std::nullopt},
      {0, "must be above 0"},
      {-0.1, "must be above 0"},
      {1e9 + 1, "must be at most 1000000000"},
      {1e308, "must be at most 1000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(range_problem(buy, c.value), c.problem) << c.value;
}

TEST(Keys, AFeeAllowanceAboveTheBuyIsAProblemThatSaysWhatToChange) {
  EXPECT_EQ(fee_allowance_problem(0.01, 0.01), std::nullopt);
  EXPECT_EQ(fee_allowance_problem(0, 0.25), std::nullopt);
  EXPECT_EQ(fee_allowance_problem(0.01, 0.005),
            "is above buy_amount_sol (0.005), so a buy could cost more in fees than it buys: lower fee_allowance_sol "
            "or raise buy_amount_sol");
}

TEST(Keys, UserIdsAreAListOrACommaSeparatedText) {
  struct Case {
    const char* json;
    std::vector<std::string> ids;
    const char* problem;  // nullptr: read
  } cases[] = {
      {"[]", {}, nullptr},
      {"null", {}, nullptr},
      {R"("")", {}, nullptr},
      {"[123456789, \"987654321\"]", {"123456789", "987654321"}, nullptr},
      {R"(" 12, 34 ,56, ")", {"12", "34", "56"}, nullptr},
      {R"(["007"])", {"7"}, nullptr},
      {"[5.0]", {"5"}, nullptr},
      {"[9223372036854775807]", {"9223372036854775807"}, nullptr},
      {"[0]", {}, "0 is not a Telegram user id (a whole number above 0)"},
      {"[-1001234]", {}, "-1001234 is not a Telegram user id (a whole number above 0)"},
      {"[12, 2.5]", {}, "2.5 is not a Telegram user id (a whole number above 0)"},
      {R"(["@alice"])", {}, R"("@alice" is not a Telegram user id (a whole number above 0))"},
      {R"("12, bob")", {}, R"("bob" is not a Telegram user id (a whole number above 0))"},
      {R"("12 34")", {}, R"("12 34" is not a Telegram user id (a whole number above 0))"},
      {"[9223372036854775808]", {}, "9223372036854775808 is not a Telegram user id (a whole number above 0)"},
      {"[[1]]", {}, "[1] is not a Telegram user id (a whole number above 0)"},
      {"123", {}, "must be a list of Telegram user ids, or a text of them separated by commas"},
      {"true", {}, "must be a list of Telegram user ids, or a text of them separated by commas"},
  };
  for (const auto& c : cases) {
    const UserIdsRead read = read_user_ids(Json::parse(c.json));
    EXPECT_EQ(read.ids, c.ids) << c.json;
    EXPECT_EQ(read.problem, c.problem ? std::optional<std::string>(c.problem) : std::nullopt) << c.json;
  }
}

}  // namespace
}  // namespace krv::config
