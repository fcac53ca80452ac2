// Following a sent transaction against a local JSON-RPC node whose answers the test
// scripts: confirmed, failed on chain, or expired only on the chain's word.

#include "engine/trade/confirmation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/solana/base64.h"
#include "unit/support/engine_fixture.h"
#include "unit/support/fake_rpc.h"

namespace krv {
namespace {

using nlohmann::json;
using unit::FakeRpcServer;
using unit::rpc_error;
using unit::rpc_result;
using unit::RpcReply;
using unit::with_context;

const std::string kSignature =
    "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";

struct Script {
  std::vector<json> statuses;        // the recent cache's answer, one per look, the last repeated; null: unseen
  json history = nullptr;            // a history search's answer
  int failing_history_searches = 0;  // searches that fail before one answers
  std::vector<std::uint64_t> heights = {100};  // one per getBlockHeight, the last repeated
  bool blockhash_valid = true;
};

struct Node {
  Script script;
  std::size_t looks = 0, heights = 0;
  int history_searches = 0;

  RpcReply answer(const json& request) {
    const std::string method = request.value("method", "");
    const json params = request.value("params", json::array());
    if (method == "getSignatureStatuses" && params.at(1).at("searchTransactionHistory").get<bool>()) {
      if (++history_searches <= script.failing_history_searches) return rpc_error(request, 429, "Too many requests");
      return rpc_result(request, with_context(json::array({script.history})));
    }
    if (method == "getSignatureStatuses") {
      const json& status = script.statuses[std::min(looks++, script.statuses.size() - 1)];
      return rpc_result(request, with_context(json::array({status})));
    }
    if (method == "isBlockhashValid") return rpc_result(request, with_context(script.blockhash_valid));
    if (method == "getBlockHeight")
      return rpc_result(request, script.heights[std::min(heights++, script.heights.size() - 1)]);
    if (method == "sendTransaction") return rpc_result(request, kSignature);
    return {500, "unexpected " + method};
  }
};

json status_of(const char* level, json err = nullptr) {
  return {{"slot", 7}, {"confirmations", 1}, {"err", std::move(err)}, {"confirmationStatus", level}};
}

struct Followed {
  TxSettlement settled;
  Node node;
  std::vector<json> requests;
};

Followed follow(Script script, LandingWindow window, std::optional<std::vector<std::uint8_t>> wire = std::nullopt) {
  unit::EngineFixture fx(unit::EngineFixture::no_engine);
  Followed out{{}, Node{std::move(script)}, {}};
  FakeRpcServer node(fx.io, [&](const json& request) { return out.node.answer(request); });
  Settings s = unit::EngineFixture::tuned_defaults();
  s.RPC = node.url();
  Engine& e = fx.start(s);
  out.settled = fx.run(follow_transaction(e, kSignature, std::move(window), std::move(wire)));
  out.requests = node.requests;
  return out;
}

const json kFailure = {{"InstructionError", json::array({3, {{"Custom", 6001}}})}};
constexpr const char* kExpired = "its blockhash expired before it landed";

TEST(FollowTransaction, SettlesAsTheChainSays) {
  struct Case {
    const char* name;
    Script script;
    LandingWindow window;
    TxOutcome outcome;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"confirmed after being unseen and processed", {{nullptr, status_of("processed"), status_of("confirmed")}},
       {"hash", 250}, TxOutcome::Confirmed, ""},
      {"finalized at once", {{status_of("finalized")}}, {"hash", 250}, TxOutcome::Confirmed, ""},
      {"failed at confirmed", {{status_of("confirmed", kFailure)}}, {"hash", 250}, TxOutcome::Failed, kFailure.dump()},
      // A fork's failure that the cluster did not keep: only confirmed is final.
      {"an error at processed, then confirmed without one",
       {{status_of("processed", kFailure), status_of("processed", kFailure), status_of("confirmed")}},
       {"hash", 250}, TxOutcome::Confirmed, ""},
      {"past its last valid height, its blockhash gone, not in history", {{nullptr}, nullptr, 0, {251}, false},
       {"hash", 250}, TxOutcome::Expired, kExpired},
      // The window closed, but a history search finds it landed (a restart long after).
      {"found in history once the window closed", {{nullptr}, status_of("finalized"), 0, {251}, false},
       {"hash", 250}, TxOutcome::Confirmed, ""},
      // No height kept (an older row): the first height read plus a blockhash's life.
      {"no height kept: bounded by the first one read", {{nullptr}, nullptr, 0, {100, 200, 251}, false},
       {"hash", std::nullopt}, TxOutcome::Expired, kExpired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Followed f = follow(c.script, c.window);
    EXPECT_EQ(f.settled.outcome, c.outcome);
    EXPECT_EQ(f.settled.cause, c.cause);
    ASSERT_FALSE(f.requests.empty());
    EXPECT_EQ(f.requests[0].at("params"),
              json::array({json::array({kSignature}), {{"searchTransactionHistory", false}}}));
  }
}

// Nothing but the chain's word settles it as expired: not a blockhash the node does
// not know while it is not past the height, not a valid blockhash past it, not a
// history search that failed.
TEST(FollowTransaction, NoAnswerThatCannotBeTrustedExpiresIt) {
  struct Case {
    const char* name;
    Script script;
  };
  const std::vector<Case> cases = {
      // A lagging node: it does not know the blockhash yet, and its height says so.
      {"blockhash unknown below the height", {{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, status_of("confirmed")}, nullptr, 0, {200}, false}},
      // The service's blockhash is newer than our node's height at the send.
      {"past the height, blockhash still valid", {{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, status_of("confirmed")}, nullptr, 0, {251}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(follow(c.script, {"hash", 250}).settled.outcome, TxOutcome::Confirmed);
  }

  // Two failed history searches are asked again; only the third, which answers, expires it.
  const Followed f = follow({{nullptr}, nullptr, 2, {251}, false}, {"hash", 250});
  EXPECT_EQ(f.settled.outcome, TxOutcome::Expired);
  EXPECT_EQ(f.node.history_searches, 3);
}

TEST(FollowTransaction, SendsTheSameBytesAgainUntilItSettles) {
  const std::vector<std::uint8_t> wire = {1, 2, 3, 4};
  std::vector<json> statuses(12, nullptr);
  statuses.push_back(status_of("confirmed"));
  const Followed f = follow({statuses}, {"hash", 250}, wire);
  EXPECT_EQ(f.settled.outcome, TxOutcome::Confirmed);
  std::vector<json> sends;
  for (const json& r : f.requests)
    if (r.at("method") == "sendTransaction") sends.push_back(r.at("params"));
  // Every fourth look, about every 2 s: three times before the thirteenth look confirms it.
  ASSERT_EQ(sends.size(), 3u);
  for (const json& params : sends)
    EXPECT_EQ(params, json::array({solana::base64_encode(wire),
                                   {{"encoding", "base64"}, {"skipPreflight", true}, {"maxRetries", 0}}}));
}

// A buy is sent again only while its decision is fresh; after that, and for a buy followed
// after a restart, it is only followed. Each look is half a second of the engine's clock.
TEST(FollowTransaction, SendsAgainOnlyUntilItsDeadlineAndNeverWhenToldNotTo) {
  const std::vector<std::uint8_t> wire = {1, 2, 3, 4};
  std::vector<json> statuses(12, nullptr);
  statuses.push_back(status_of("confirmed"));
  struct Case {
    const char* name;
    std::optional<double> resend_for;  // seconds past the start; none: no deadline
    Resend resend;
    std::size_t sends;
  };
  for (const Case& c : std::vector<Case>{{"no deadline", std::nullopt, Resend::Yes, 3},
                                         {"fresh for 3 s: the first only", 3.0, Resend::Yes, 1},
                                         {"stale already", -1.0, Resend::Yes, 0},
                                         {"after a restart, a buy", std::nullopt, Resend::No, 0}}) {
    SCOPED_TRACE(c.name);
    unit::EngineFixture fx(unit::EngineFixture::no_engine);
    unit::ManualClock clock;
    Node chain{Script{statuses}};
    std::size_t sends = 0;
    FakeRpcServer node(fx.io, [&](const json& request) {
      const std::string method = request.value("method", "");
      if (method == "getSignatureStatuses") clock.t += 0.5;
      if (method == "sendTransaction") ++sends;
      return chain.answer(request);
    });
    Settings s = unit::EngineFixture::tuned_defaults();
    s.RPC = node.url();
    Engine& e = fx.start(s, clock);
    std::optional<double> until;
    if (c.resend_for) until = clock.t + *c.resend_for;
    TxSettlement settled{};
    if (c.resend == Resend::No)
      settled = fx.run(follow_sent(e, SentTx{kSignature, "hash", 250, solana::base64_encode(wire)}, Resend::No));
    else
      settled = fx.run(follow_transaction(e, kSignature, LandingWindow{"hash", 250}, wire, until));
    EXPECT_EQ(settled.outcome, TxOutcome::Confirmed);
    EXPECT_EQ(sends, c.sends);
  }
}

}  // namespace
}  // namespace krv
