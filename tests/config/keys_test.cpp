#include "config/keys.h"

#include <gtest/gtest.h>

#include <fstream>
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
}

}  // namespace
}  // namespace krv::config
