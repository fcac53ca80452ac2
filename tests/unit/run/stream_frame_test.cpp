// Stream frames from outside: only a mint that is an address is announced; anything
// else is one warning record, escaped and cut short, and goes no further.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "engine/run/run_loop.h"
#include "engine/solana/base58.h"
#include "engine/trade/trading_state.h"
#include "unit/support/engine_fixture.h"

namespace krv {
namespace {

using unit::EngineFixture;
using unit::Record;
using json = nlohmann::json;

const std::string kMint = "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr";
const std::string kDropped = "[WS] Dropped a token whose mint is not an address: ";

TEST(StreamFrame, HostileMintsAreOneShortWarningAndGoNoFurther) {
  struct Case {
    const char* name;
    json mint;
    std::string shown;  // as the record gives it
  } cases[] = {
      {"forged record line", "x\n07:00:00 | INFO | [DRY-RUN BUY] FORGED | Amount: 99 SOL",
       "x\\n07:00:00 | INFO | [DRY-RUN BUY] FORGED | Amount: 99 SOL"},
      {"console escape", "\x1b[2J", "\\x1b[2J"},
      {"carriage return", "7GCihg\rFORGED", "7GCihg\\rFORGED"},
      {"NUL", std::string("abc\0def", 7), "abc\\x00def"},
      {"1 MB", std::string(1'000'000, 'A'), std::string(64, 'A') + "…"},
      {"31 bytes", "Second111111111111111111111111111111111111", "Second111111111111111111111111111111111111"},
      {"33 bytes", "Second11111111111111111111111111111111111111", "Second11111111111111111111111111111111111111"},
      {"outside the alphabet", "0GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr",
       "0GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr"},
      {"address with a blank", kMint + " ", kMint + " "},
      {"number", 5, "5"},
      {"object", json{{"a", "\n"}}, R"({"a":"\n"})"},
      {"list", json::array({1}), "[1]"},
  };
  for (const auto& c : cases) {
    EngineFixture fx;
    auto announced = announce_new_token(fx.engine(), json{{"mint", c.mint}, {"name", "x"}}.dump());
    EXPECT_FALSE(announced) << c.name;
    const std::vector<Record> expected{{"WARNING", kDropped + c.shown}};
    EXPECT_EQ(fx.records(), expected) << c.name;
    EXPECT_EQ(fx.engine().trading.stats.tokens_seen, 0) << c.name;
  }
}

TEST(StreamFrame, AnAddressIsAnnouncedAndFramesWithoutAMintAreSilent) {
  EngineFixture fx;
  EXPECT_EQ(announce_new_token(fx.engine(), json{{"mint", kMint}}.dump()), kMint);
  EXPECT_EQ(announce_new_token(fx.engine(), R"({"mint":"Second1111111111111111111111111111111111111"})"),
            "Second1111111111111111111111111111111111111");
  for (const char* frame : {R"({"message":"subscribed"})", R"({"mint":""})", R"({"mint":null})", R"({"mint":false})"})
    EXPECT_FALSE(announce_new_token(fx.engine(), frame)) << frame;
  EXPECT_THROW(announce_new_token(fx.engine(), "[1]"), std::exception);
  EXPECT_EQ(fx.engine().trading.stats.tokens_seen, 2);
  EXPECT_EQ(fx.count("\n🚀 NEW TOKEN: " + kMint), 1u);
  for (const auto& r : fx.records()) EXPECT_EQ(r.level, "INFO") << r.message;
}

TEST(StreamFrame, IsAddressAtTheEdgesOfTheLength) {
  EXPECT_TRUE(solana::is_address("11111111111111111111111111111111"));  // 32 zero bytes
  EXPECT_TRUE(solana::is_address("So11111111111111111111111111111111111111112"));
  EXPECT_FALSE(solana::is_address("1111111111111111111111111111111"));
  EXPECT_FALSE(solana::is_address("111111111111111111111111111111111"));
  EXPECT_FALSE(solana::is_address(""));
  EXPECT_FALSE(solana::is_address(std::string(45, 'z')));
}

}  // namespace
}  // namespace krv
