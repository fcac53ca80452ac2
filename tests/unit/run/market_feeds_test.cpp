// The feeds' addresses and messages, and the stream's trade and migration messages
// reaching the held positions.

#include "engine/run/market_feeds.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/settings.h"
#include "engine/run/run_loop.h"
#include "engine/services/account_feed.h"
#include "engine/trade/trading_state.h"
#include "unit/trade/trade_harness.h"

namespace krv {
namespace {

using json = nlohmann::json;

// Calls the address and message builders directly and feeds JSON text to the stream's handler,
// with no websocket involved. Addresses and subscription messages are compared as values, while
// stream messages run against a harness engine whose held position and counters show what each one
// did. A websocket address that is set is used unchanged; otherwise it is derived from the RPC
// address, https becoming wss and http becoming ws.
TEST(FeedAddresses, TheNodesWebsocketKeepsHostPortPathAndQuery) {
  struct Case {
    const char* rpc;
    const char* rpc_ws;
    const char* expected;
  } cases[] = {
      {"https://rpc.example.com", "", "wss://rpc.example.com"},
      {"https://rpc.example.com:8899/path/?api-key=K%2FY", "", "wss://rpc.example.com:8899/path/?api-key=K%2FY"},
      {"http://127.0.0.1:8899", "", "ws://127.0.0.1:8899"},
      {"http://127.0.0.1:8899", "ws://127.0.0.1:8900/", "ws://127.0.0.1:8900/"},
      {"", "", "wss://api.mainnet-beta.solana.com"},  // the default node's
  };
  for (const Case& c : cases) {
    Settings s;
    s.RPC = c.rpc;
    s.RPC_WS = c.rpc_ws;
    EXPECT_EQ(account_feed_address(s), c.expected) << c.rpc << " / " << c.rpc_ws;
  }
}

// The separator depends on the address: a question mark when it has no query, an ampersand when it
// has one. Unencoded, the & and = inside the last key would be read as a further parameter.
TEST(FeedAddresses, TheStreamCarriesItsKeyEncodedAndOnlyWhenThereIsOne) {
  EXPECT_EQ(stream_address("wss://pumpportal.fun/api/data", ""), "wss://pumpportal.fun/api/data");
  EXPECT_EQ(stream_address("wss://pumpportal.fun/api/data", "ab12"), "wss://pumpportal.fun/api/data?api-key=ab12");
  EXPECT_EQ(stream_address("ws://127.0.0.1:9/api/data?x=1", "a b&c=d/+"),
            "ws://127.0.0.1:9/api/data?x=1&api-key=a%20b%26c%3Dd%2F%2B");
}

TEST(FeedMessages, TradeSubscriptionsGoAtMostFiveThousandKeysAMessage) {
  std::vector<std::string> mints;
  // One key more than 12,000 makes the last message a partial one: 5,000, 5,000 and 2,001.
  for (int i = 0; i < 12'001; ++i) mints.push_back("M" + std::to_string(i));
  const std::vector<std::string> messages = trade_subscriptions(mints, true);
  ASSERT_EQ(messages.size(), 3u);
  std::vector<std::string> keys;
  for (const std::string& m : messages) {
    const json message = json::parse(m);
    EXPECT_EQ(message["method"], "subscribeTokenTrade");
    EXPECT_LE(message["keys"].size(), MarketFeeds::kMostKeysAMessage);
    for (const auto& k : message["keys"]) keys.push_back(k);
  }
  // Joined again, the messages give the same list in the same order, so no key is lost or doubled
  // where one message ends and the next begins.
  EXPECT_EQ(keys, mints);
  EXPECT_EQ(json::parse(trade_subscriptions({"A"}, false).at(0)),
            (json{{"method", "unsubscribeTokenTrade"}, {"keys", {"A"}}}));
  // No keys means no message at all, not one with an empty list.
  EXPECT_TRUE(trade_subscriptions({}, true).empty());
}

// Both constants are real base58 addresses because a trade with a malformed mint is refused. Their
// roles change: this one is the held mint and later a creator, the other a trader and later a new
// mint.
const std::string kHeld = "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr";
const std::string kOther = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";

// A trade message as the stream writes it: whole tokens and whole SOL.
json trade_frame(const std::string& mint, const char* kind, double v_sol) {
  // The signature is built from the kind and the SOL amount, so frames that differ in either have
  // different ones. The price follows from the reserves: 33 SOL against 1e9 tokens is 3.3e-8.
  return {{"signature", std::string("sig-") + kind + std::to_string(v_sol)},
          {"mint", mint},
          {"traderPublicKey", kOther},
          {"txType", kind},
          {"tokenAmount", 1000.5},
          {"solAmount", 0.01},
          {"newTokenBalance", 1000.5},
          {"bondingCurveKey", "7K1Y3AiX5yLwPBvtcbTs8VhNNFSJ8Rc9GS3WddEU8jvT"},
          {"vTokensInBondingCurve", 1e9},
          {"vSolInBondingCurve", v_sol},
          {"marketCapSol", v_sol},
          {"pool", "pump"}};
}

TEST(StreamMessages, TradesAndMigrationsReachTheHeldPositionAndAreNoNewTokens) {
  trade_testing::Harness h;
  Engine& e = h.engine();
  Position p;
  p.entry_price = 3e-8;
  p.amount = 0.3;
  p.created_at = h.clock.t;
  e.trading.positions.put(kHeld, p);

  // A false result means the message announces no new token; its effect is seen on the position
  // instead, whose price moves to 3.3e-8 and then, with the sale, to 3.1e-8.
  EXPECT_FALSE(handle_stream_message(e, trade_frame(kHeld, "buy", 33).dump()));
  EXPECT_DOUBLE_EQ(*e.trading.positions.find(kHeld)->last_price, 3.3e-8);
  EXPECT_FALSE(handle_stream_message(e, trade_frame(kHeld, "sell", 31).dump()));
  EXPECT_DOUBLE_EQ(*e.trading.positions.find(kHeld)->last_price, 3.1e-8);
  // A trade of a token not held is no news either.
  EXPECT_FALSE(handle_stream_message(e, trade_frame(kOther, "buy", 50).dump()));

  EXPECT_FALSE(handle_stream_message(
      e, json{{"signature", "m1"}, {"mint", kHeld}, {"txType", "migrate"}, {"pool", "pump-amm"}}.dump()));
  EXPECT_TRUE(e.trading.positions.find(kHeld)->off_curve);
  // Still zero after three trades and a migration, so the 1 further down comes from the create
  // message alone.
  EXPECT_EQ(e.trading.stats.tokens_seen, 0);
  for (const std::string& m : h.messages()) EXPECT_EQ(m.find("NEW TOKEN"), std::string::npos) << m;

  // A create message still is one, and names its creator.
  EXPECT_EQ(handle_stream_message(
                e, json{{"mint", kOther}, {"txType", "create"}, {"traderPublicKey", kHeld}}.dump()),
            kOther);
  EXPECT_EQ(e.trading.stats.tokens_seen, 1);
  EXPECT_EQ(e.trading.creator_of(kOther), kHeld);
}

TEST(StreamMessages, ATradeMessageLackingItsSignatureOrMintIsNoTrade) {
  json good = trade_frame(kHeld, "buy", 33);
  // The unchanged message must be read first; otherwise the refusals below could have some other
  // cause than the one field altered in each copy.
  ASSERT_TRUE(read_trade_message(nlohmann::ordered_json::parse(good.dump())));
  for (const char* field : {"signature", "mint"}) {
    json bad = good;
    bad.erase(field);
    EXPECT_FALSE(read_trade_message(nlohmann::ordered_json::parse(bad.dump()))) << field;
  }
  json not_a_mint = good;
  // The line break would let this mint start a line of its own, shaped like a log entry, wherever
  // it was printed.
  not_a_mint["mint"] = "x\n07:00:00 | INFO | forged";
  EXPECT_FALSE(read_trade_message(nlohmann::ordered_json::parse(not_a_mint.dump())));
  json create = good;
  // It still has every field of a trade, so the type alone is what rules it out.
  create["txType"] = "create";
  EXPECT_FALSE(read_trade_message(nlohmann::ordered_json::parse(create.dump())));
}

}  // namespace
}  // namespace krv
