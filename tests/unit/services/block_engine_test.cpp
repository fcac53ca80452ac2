// The block engine's client: its pace (one request a second, a back-off after 429 that
// never holds a trade up), and its two methods against a local server speaking Jito's
// JSON-RPC: the tip accounts, each one of the published ones, and a transaction sent.

#include "engine/services/block_engine.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "engine/net/http_client.h"
#include "engine/net/tls.h"
#include "engine/services/service_error.h"
#include "engine/solana/base64.h"
#include "engine/solana/programs.h"
#include "unit/support/local_http_server.h"
#include "unit/support/run_to_end.h"

namespace krv {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using unit::LocalHttpServer;
using unit::Reply;
using unit::SeenRequest;

// The gate, event by event at given times: a turn asked for (its wait, or none), a 429, an answer.
TEST(SendGate, AtMostOneRequestASecondAndABackOffThatDoublesAfterEach429) {
  using Clock = SendGate::Clock;
  const Clock::time_point t0{};
  const auto at = [&](int ms) { return t0 + milliseconds(ms); };
  const auto wait_of = [](std::optional<Clock::duration> w) {
    return w ? std::optional<long long>(std::chrono::duration_cast<milliseconds>(*w).count()) : std::nullopt;
  };
  SendGate gate;
  EXPECT_EQ(wait_of(gate.reserve(at(0))), 0) << "the first goes at once";
  EXPECT_EQ(wait_of(gate.reserve(at(100))), 1000) << "the next waits for its turn, 1.1 s after the first";
  EXPECT_EQ(wait_of(gate.reserve(at(200))), std::nullopt) << "a third would wait two turns: skipped";
  EXPECT_EQ(wait_of(gate.reserve(at(3000))), 0);
  gate.busy(at(3100));  // 429: 2 s of back-off
  EXPECT_TRUE(gate.backing_off(at(3200)));
  EXPECT_EQ(wait_of(gate.reserve(at(3500))), std::nullopt) << "1.6 s of back-off left";
  EXPECT_EQ(wait_of(gate.reserve(at(4000))), 1100);
  gate.busy(at(5100));  // another: 4 s
  EXPECT_EQ(wait_of(gate.reserve(at(7000))), std::nullopt);
  EXPECT_EQ(wait_of(gate.reserve(at(9100))), 0);
  gate.answered();
  gate.busy(at(10'100));  // after an answer the back-off starts again at 2 s
  EXPECT_EQ(wait_of(gate.reserve(at(12'100))), 0);
  // However many 429s, the back-off stops at its cap.
  SendGate stubborn;
  for (int i = 0; i < 20; ++i) stubborn.busy(at(0));
  EXPECT_TRUE(stubborn.backing_off(at(59'999)));
  EXPECT_FALSE(stubborn.backing_off(at(60'000)));
}

class BlockEngineTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return unit::run_to_end(io, std::move(task));
  }

  boost::asio::io_context io;
  net::TlsContext tls;
  net::HttpClient http{io.get_executor(), tls};
  LocalHttpServer server{io};
};

json rpc_answer(const SeenRequest& seen, json result) {
  return {{"jsonrpc", "2.0"}, {"result", std::move(result)}, {"id", json::parse(seen.body).at("id")}};
}

TEST_F(BlockEngineTest, TheTipAccountsAreThePublishedOnesOrNone) {
  json published = json::array();
  for (auto account : solana::jito_tip_accounts) published.push_back(std::string(account));
  server.handler = [&](const SeenRequest& seen) { return Reply{200, rpc_answer(seen, published).dump()}; };
  BlockEngine engine(http, server.url("/"));
  const std::vector<std::string> accounts = run(engine.tip_accounts());
  EXPECT_EQ(json(accounts), published);
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(server.requests[0].target, "/api/v1/bundles");
  const json asked = json::parse(server.requests[0].body);
  EXPECT_EQ(asked.at("method"), "getTipAccounts");
  EXPECT_EQ(asked.at("params"), json::array());
  EXPECT_EQ(asked.at("jsonrpc"), "2.0");

  // One account that is not published refuses the whole list; so does an empty one.
  for (const json& listed : {json::array({solana::jito_tip_accounts[0], "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin"}),
                             json::array()}) {
    SCOPED_TRACE(listed.dump());
    server.handler = [&](const SeenRequest& seen) { return Reply{200, rpc_answer(seen, listed).dump()}; };
    BlockEngine fresh(http, server.url());
    EXPECT_THROW(run(fresh.tip_accounts()), ServiceError);
  }
}

TEST_F(BlockEngineTest, ATransactionGoesAsBase64AndItsSignatureComesBack) {
  const std::vector<std::uint8_t> wire{1, 2, 3, 250, 251};
  server.handler = [&](const SeenRequest& seen) { return Reply{200, rpc_answer(seen, "5igSig").dump()}; };
  // The address's own query (an access key) stays after the endpoint's path.
  BlockEngine engine(http, server.url("/?uuid=k"));
  EXPECT_EQ(run(engine.send(wire)), "5igSig");
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(server.requests[0].method, "POST");
  EXPECT_EQ(server.requests[0].target, "/api/v1/transactions?uuid=k");
  const json asked = json::parse(server.requests[0].body);
  EXPECT_EQ(asked.at("method"), "sendTransaction");
  EXPECT_EQ(asked.at("params"), json::array({solana::base64_encode(wire), {{"encoding", "base64"}}}));
}

TEST_F(BlockEngineTest, ARefusalOrA429IsAnErrorAndA429HoldsTheNextRequestsBack) {
  const std::vector<std::uint8_t> wire{9};
  server.handler = [](const SeenRequest& seen) {
    const json error = {{"code", -32602}, {"message", "transaction is invalid: it must tip"}};
    return Reply{200, json{{"jsonrpc", "2.0"}, {"error", error}, {"id", json::parse(seen.body).at("id")}}.dump()};
  };
  BlockEngine refusing(http, server.url());
  try {
    run(refusing.send(wire));
    ADD_FAILURE() << "a refusal is an error";
  } catch (const ServiceError& ex) {
    EXPECT_NE(std::string(ex.what()).find("it must tip"), std::string::npos) << ex.what();
  }

  server.handler = [](const SeenRequest&) {
    return Reply{429, R"({"jsonrpc":"2.0","error":{"code":-32097,"message":"Network congested."},"id":1})"};
  };
  BlockEngine limited(http, server.url());
  const std::size_t before = server.requests.size();
  EXPECT_THROW(run(limited.send(wire)), ServiceError);
  // Backing off: the next send is skipped at once, no request made.
  EXPECT_THROW(run(limited.send(wire)), ServiceError);
  EXPECT_EQ(server.requests.size(), before + 1);
}

}  // namespace
}  // namespace krv
