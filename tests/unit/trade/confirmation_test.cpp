// Following a sent transaction against a local JSON-RPC node whose answers the test
// scripts: confirmed, failed on chain, or expired by either landing window.

#include "engine/trade/confirmation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "unit/support/engine_fixture.h"
#include "unit/support/fake_rpc.h"

namespace krv {
namespace {

using nlohmann::json;
using unit::FakeRpcServer;
using unit::rpc_result;
using unit::RpcReply;
using unit::with_context;

const std::string kSignature =
    "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";

struct Script {
  std::vector<json> statuses;  // one per poll, the last repeated; null: not seen yet
  bool blockhash_valid = true;
  std::uint64_t block_height = 100;
};

RpcReply answer(const Script& script, std::size_t& polls, const json& request) {
  const std::string method = request.value("method", "");
  if (method == "getSignatureStatuses") {
    const json& status = script.statuses[std::min(polls++, script.statuses.size() - 1)];
    return rpc_result(request, with_context(json::array({status})));
  }
  if (method == "isBlockhashValid") return rpc_result(request, with_context(script.blockhash_valid));
  if (method == "getBlockHeight") return rpc_result(request, script.block_height);
  return {500, "unexpected " + method};
}

json status_of(const char* level, json err = nullptr) {
  return {{"slot", 7}, {"confirmations", 1}, {"err", std::move(err)}, {"confirmationStatus", level}};
}

TEST(FollowTransaction, SettlesAsTheChainSays) {
  struct Case {
    const char* name;
    Script script;
    LandingWindow window;
    TxOutcome outcome;
    const char* cause;
  };
  const json failure = {{"InstructionError", json::array({3, {{"Custom", 6001}}})}};
  const std::vector<Case> cases = {
      {"confirmed after being unseen and processed", {{nullptr, status_of("processed"), status_of("confirmed")}},
       {std::nullopt, "hash"}, TxOutcome::Confirmed, ""},
      {"finalized at once", {{status_of("finalized")}}, {std::nullopt, "hash"}, TxOutcome::Confirmed, ""},
      {"failed on chain", {{status_of("confirmed", failure)}}, {std::nullopt, "hash"}, TxOutcome::Failed,
       R"({"InstructionError":[3,{"Custom":6001}]})"},
      {"its blockhash no longer valid", {{nullptr}, false}, {std::nullopt, "hash"}, TxOutcome::Expired,
       "its blockhash expired before it landed"},
      {"past the last valid block height", {{nullptr}, true, 251}, {250, "hash"}, TxOutcome::Expired,
       "its blockhash expired before it landed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unit::EngineFixture fx(unit::EngineFixture::no_engine);
    std::size_t polls = 0;
    FakeRpcServer node(fx.io, [&](const json& request) { return answer(c.script, polls, request); });
    Settings s = unit::EngineFixture::tuned_defaults();
    s.RPC = node.url();
    Engine& e = fx.start(s);

    TxSettlement settled = fx.run(follow_transaction(e, kSignature, c.window));

    EXPECT_EQ(settled.outcome, c.outcome);
    EXPECT_EQ(settled.cause, c.cause);
    ASSERT_FALSE(node.requests.empty());
    EXPECT_EQ(node.requests[0].at("params"),
              json::array({json::array({kSignature}), {{"searchTransactionHistory", false}}}));
  }
}

}  // namespace
}  // namespace krv
