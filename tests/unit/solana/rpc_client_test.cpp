// The JSON-RPC client against a local node: requests as the node expects them,
// results, errors, and an address whose secret parts never show.

#include "engine/solana/rpc_client.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "engine/solana/base64.h"
#include "unit/solana/rpc_fixture.h"
#include "unit/support/fake_rpc.h"

namespace krv::solana {
namespace {

using nlohmann::json;
using namespace unit;

constexpr const char* kOwner = "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr";
constexpr const char* kMint = "So11111111111111111111111111111111111111112";

class RpcClientTest : public testing::RpcFixture {};

TEST_F(RpcClientTest, SendsJsonRpcRequestsToTheWholeAddressAndReadsTheirResults) {
  FakeRpcServer node(io, [](const json& req) -> RpcReply {
    const std::string method = req.at("method");
    if (method == "getBalance") return rpc_result(req, with_context(0));
    if (method == "getAccountInfo") return rpc_result(req, with_context({{"lamports", 5}}));
    return rpc_result(req, "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW");
  });
  RpcClient client(http, node.url("/v2/route?api-key=k1"));

  // 0 lamports is a balance, not the absence of one.
  EXPECT_EQ(run_to_end(io, client.get_balance(kOwner)), std::optional<std::uint64_t>(0));
  EXPECT_EQ(run_to_end(io, client.get_account_info_parsed(kMint)), json({{"lamports", 5}}));

  const std::vector<std::uint8_t> wire = {0x01, 0x00, 0xFF, 0x80, 0x7F, 0x10};
  EXPECT_EQ(run_to_end(io, client.send_transaction(wire)),
            "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW");

  ASSERT_EQ(node.requests.size(), 3u);
  for (const auto& req : node.requests) {
    EXPECT_EQ(req.at("jsonrpc"), "2.0");
    EXPECT_EQ(req.at("_target"), "/v2/route?api-key=k1");
  }
  EXPECT_NE(node.requests[0].at("id"), node.requests[1].at("id"));
  EXPECT_EQ(node.requests[0].at("method"), "getBalance");
  EXPECT_EQ(node.requests[0].at("params"), json::array({kOwner}));
  EXPECT_EQ(node.requests[1].at("method"), "getAccountInfo");
  EXPECT_EQ(node.requests[1].at("params"), json::parse(std::string(R"([")") + kMint + R"(",{"encoding":"jsonParsed"}])"));
  EXPECT_EQ(node.requests[2].at("method"), "sendTransaction");
  const json& send = node.requests[2].at("params");
  ASSERT_EQ(send.size(), 2u);
  EXPECT_EQ(base64_decode(send[0].get<std::string>()), wire);
  EXPECT_EQ(send[1], json::parse(R"({"encoding":"base64","skipPreflight":true,"maxRetries":0})"));
}

TEST_F(RpcClientTest, BalanceWithoutValueIsNothingAndAnUnreadableOneIsAnError) {
  struct Case {
    const char* name;
    json result;
    bool error;
  };
  const std::vector<Case> cases = {
      {"null value", with_context(nullptr), false},
      {"no value", json{{"context", {{"slot", 1}}}}, false},
      {"negative", with_context(-1), true},
      {"fraction", with_context(1.5), true},
      {"text", with_context("1000"), true},
      {"result not an object", 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRpcServer node(io, [&](const json& req) { return rpc_result(req, c.result); });
    RpcClient client(http, node.url());
    if (c.error) {
      EXPECT_NE(error_of(client.get_balance(kOwner)), "");
    } else {
      EXPECT_EQ(run_to_end(io, client.get_balance(kOwner)), std::nullopt);
    }
  }
}

TEST_F(RpcClientTest, AnswersThatAreNoResultAreErrors) {
  struct Case {
    const char* name;
    RpcReply reply;
    const char* message;  // a regular expression the error must match
  };
  const std::vector<Case> cases = {
      {"error member", rpc_error({{"id", 1}}, -32002, "Transaction simulation failed"),
       "^RPC error -32002: Transaction simulation failed$"},
      // Rate limits come as a JSON-RPC error under a non-200 status.
      {"error under status 429", {429, R"({"jsonrpc":"2.0","id":1,"error":{"code":429,"message":"Too many requests"}})"},
       "^RPC error 429: Too many requests$"},
      {"status without JSON", {502, "<html>Bad Gateway</html>"}, "^RPC getBalance: HTTP 502 from http://127\\.0\\.0\\.1:\\d+$"},
      {"not JSON", {200, "ok"}, "not a JSON-RPC object"},
      {"a JSON list", {200, "[1,2]"}, "not a JSON-RPC object"},
      {"no result", {200, R"({"jsonrpc":"2.0","id":1})"}, "has no result"},
      {"error text with line breaks", rpc_error({{"id", 1}}, -32000, "first\nsecond"), "^RPC error -32000: first second$"},
      // A hostile node's megabyte of text is cut to a short prefix, wherever it puts it.
      {"a megabyte of message", rpc_error({{"id", 1}}, -32000, std::string(1 << 20, 'x')), "^RPC error -32000: x{300}…$"},
      {"a megabyte of code", {200, json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", std::string(1 << 20, '7')}, {"message", "m"}}}}.dump()},
       "^RPC error 7{300}…: m$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRpcServer node(io, [&](const json&) { return c.reply; });
    RpcClient client(http, node.url());
    EXPECT_TRUE(std::regex_search(error_of(client.get_balance(kOwner)), std::regex(c.message)))
        << error_of(client.get_balance(kOwner));
  }
}

TEST_F(RpcClientTest, UnreachableNodeIsAnRpcErrorNamingOnlyItsOrigin) {
  const std::string dead = dead_address(io);
  RpcClient client(http, dead + "/rpc?api-key=SECRET-KEY-123");
  const std::string message = error_of(client.get_balance(kOwner));
  EXPECT_NE(message.find("RPC getBalance: POST " + dead), std::string::npos) << message;
  EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
  EXPECT_EQ(message.find("/rpc"), std::string::npos) << message;
}

// A node that echoes its whole address (path, query, user part) in its error
// text: none of those parts may reach an error message.
TEST_F(RpcClientTest, NoErrorTextShowsTheAddressPathQueryOrUserPart) {
  std::string echoed;
  const std::vector<std::function<RpcReply(const json&)>> answers = {
      [&](const json& req) { return rpc_error(req, -32600, "bad key in " + echoed); },
      [&](const json&) { return RpcReply{401, "unauthorized " + echoed}; },
      [&](const json& req) { return rpc_error(req, 403, "key " + std::string("SECRETQUERYKEY9") + " is banned"); },
      [&](const json& req) { return rpc_error(req, 403, "path part SECRETPATHKEY7 refused"); },
      [&](const json& req) { return rpc_error(req, 403, "user s3cr3t-user with pw hunter2-pass"); },
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    FakeRpcServer node(io, answers[i]);
    const std::string port = node.url().substr(node.url().rfind(':'));
    const std::string url = "http://s3cr3t-user:hunter2-pass@127.0.0.1" + port + "/v2/SECRETPATHKEY7?api-key=SECRETQUERYKEY9";
    echoed = url;
    RpcClient client(http, url);
    const std::string message = error_of(client.get_balance(kOwner));
    EXPECT_FALSE(message.empty());
    for (const char* secret : {"SECRETPATHKEY7", "SECRETQUERYKEY9", "s3cr3t-user", "hunter2-pass", "/v2"}) {
      EXPECT_EQ(message.find(secret), std::string::npos) << secret << " in: " << message;
    }
  }
}

TEST_F(RpcClientTest, TokenBalanceSumsTheRawAmountTextsOfTheMintsAccounts) {
  auto account = [](const json& amount) {
    return json{{"pubkey", kOwner},
                {"account",
                 {{"data",
                   {{"program", "spl-token"},
                    {"parsed", {{"type", "account"}, {"info", {{"mint", kMint}, {"tokenAmount", {{"amount", amount}, {"decimals", 6}}}}}}}}}}}};
  };
  struct Case {
    const char* name;
    json accounts;
    std::optional<std::uint64_t> sum;  // nothing: an error
  };
  const std::vector<Case> cases = {
      {"no accounts", json::array(), 0},
      // Past 2^53: a sum through doubles would lose the last digit.
      {"amounts beyond a double's precision", json::array({account("9007199254740993"), account("2")}),
       9007199254740995ULL},
      {"the largest amount", json::array({account("18446744073709551615")}), UINT64_MAX},
      {"a sum that overflows", json::array({account("18446744073709551615"), account("1")}), std::nullopt},
      {"an amount as a number", json::array({account(5)}), std::nullopt},
      {"an amount with a sign", json::array({account("-5")}), std::nullopt},
      {"an amount with a fraction", json::array({account("5.0")}), std::nullopt},
      {"an account without parsed data", json::array({json{{"account", {{"data", json::array({"AAAA", "base64"})}}}}}),
       std::nullopt},
      {"value not a list", json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRpcServer node(io, [&](const json& req) { return rpc_result(req, with_context(c.accounts)); });
    RpcClient client(http, node.url());
    if (c.sum) {
      EXPECT_EQ(run_to_end(io, client.get_token_balance(kOwner, kMint)), *c.sum);
      ASSERT_EQ(node.requests.size(), 1u);
      EXPECT_EQ(node.requests[0].at("method"), "getTokenAccountsByOwner");
      EXPECT_EQ(node.requests[0].at("params"),
                json::parse(std::string(R"([")") + kOwner + R"(",{"mint":")" + kMint + R"("},{"encoding":"jsonParsed"}])"));
    } else {
      EXPECT_NE(error_of(client.get_token_balance(kOwner, kMint)), "");
    }
  }
}

// Of the accounts asked for, only the owner's token accounts under either token program
// are given, in the order asked.
TEST_F(RpcClientTest, TokenAccountsAmongAddressesAreTheOwnersUnderEitherProgram) {
  constexpr const char* kStranger = "Hozo7TadHq6PMMiGLGNvgk79Hvj5VTAM7Ny2bamQ2m8q";
  const auto token = [](const char* program, const char* owner, const char* amount) {
    return json{{"lamports", 2039280},
                {"owner", program},
                {"executable", false},
                {"data", {{"program", "spl-token"},
                          {"parsed", {{"type", "account"},
                                      {"info", {{"mint", kMint},
                                                {"owner", owner},
                                                {"state", "initialized"},
                                                {"tokenAmount", {{"amount", amount}, {"decimals", 9}}}}}}}}}};
  };
  const json accounts = json::array(
      {token("TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb", kOwner, "7"), nullptr,
       token("TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA", kStranger, "8"),
       json{{"lamports", 5}, {"owner", "11111111111111111111111111111111"}, {"data", {"", "base64"}}},
       token("TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA", kOwner, "9")});
  FakeRpcServer node(io, [&](const json& req) { return rpc_result(req, with_context(accounts)); });
  RpcClient client(http, node.url());
  const std::vector<std::string> asked{"A1", "A2", "A3", "A4", "A5"};
  const std::vector<OwnedTokenAccount> owned = run_to_end(io, client.get_token_accounts_among(kOwner, asked));
  ASSERT_EQ(owned.size(), 2u);
  EXPECT_EQ(owned[0].address, "A1");
  EXPECT_EQ(owned[0].state.amount, 7u);
  EXPECT_EQ(owned[1].address, "A5");
  EXPECT_EQ(owned[1].state.amount, 9u);
  EXPECT_EQ(node.requests.at(0).at("method"), "getMultipleAccounts");
  EXPECT_EQ(node.requests.at(0).at("params"),
            json::array({asked, {{"encoding", "jsonParsed"}, {"commitment", "confirmed"}}}));
  EXPECT_TRUE(run_to_end(io, client.get_token_accounts_among(kOwner, {})).empty());
  EXPECT_EQ(node.requests.size(), 1u);  // nothing asked for nothing
}

TEST_F(RpcClientTest, SendTransactionWithoutASignatureTextIsAnError) {
  for (const json& result : {json(nullptr), json(""), json(42)}) {
    SCOPED_TRACE(result.dump());
    FakeRpcServer node(io, [&](const json& req) { return rpc_result(req, result); });
    RpcClient client(http, node.url());
    const std::vector<std::uint8_t> wire = {1, 2, 3};
    EXPECT_NE(error_of(client.send_transaction(wire)), "");
  }
}

// A node that moved answers 307: reads follow it, a signed transaction goes only
// to the address the user named.
TEST_F(RpcClientTest, ReadsFollowARedirectButATransactionIsNeverRedirected) {
  FakeRpcServer node(io, [](const json& req) -> RpcReply {
    if (req.at("_target") == "/") return {307, "", {}, "/moved"};
    return req.at("method") == "getBalance" ? rpc_result(req, with_context(7)) : rpc_result(req, "SIG");
  });
  RpcClient client(http, node.url("/"));
  EXPECT_EQ(run_to_end(io, client.get_balance(kOwner)), std::optional<std::uint64_t>(7));
  ASSERT_EQ(node.requests.size(), 2u);
  EXPECT_EQ(node.requests[1].at("_target"), "/moved");

  const std::vector<std::uint8_t> wire = {1, 2, 3};
  EXPECT_NE(error_of(client.send_transaction(wire)), "");
  ASSERT_EQ(node.requests.size(), 3u);
  EXPECT_EQ(node.requests[2].at("method"), "sendTransaction");
}

// The same screen serves texts about the node that come from elsewhere.
TEST_F(RpcClientTest, ScreenedTextsLoseTheAddressSecrets) {
  RpcClient client(http, "https://node.example/v2/SECRETPATHKEY7?api-key=SECRETQUERYKEY9");
  EXPECT_EQ(client.screened(R"(RPC Error: {"message":"key SECRETQUERYKEY9 at /v2/SECRETPATHKEY7"})"),
            R"(RPC Error: {"message":"key *** at ***"})");
}

TEST_F(RpcClientTest, AnAddressThatIsNotAUrlFailsAtTheCallWithoutShowingIt) {
  RpcClient client(http, "not a url with SECRETKEY");
  const std::string message = error_of(client.get_balance(kOwner));
  EXPECT_EQ(message.find("SECRETKEY"), std::string::npos) << message;
}

}  // namespace
}  // namespace krv::solana
