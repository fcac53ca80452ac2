// Market data: the pair choice from a DexScreener answer, the price from Jupiter's two
// reply shapes and a quote's minimum out, and both look-ups against a local server.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "engine/services/dexscreener.h"
#include "engine/services/jupiter.h"
#include "engine/services/service_error.h"
#include "engine/trade/engine.h"
#include "engine/trade/market.h"
#include "unit/support/engine_fixture.h"
#include "unit/support/local_http_server.h"

namespace krv {
namespace {

using json = nlohmann::json;
using unit::EngineFixture;
using unit::LocalHttpServer;
using unit::Reply;

const std::string A = "AAAAAAmintaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string B = "BBBBBBmintbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

json pair_of(const std::string& base, json liquidity, const char* id, const char* quote = "So11111111111111111111111111111111111111112") {
  json p = {{"pairAddress", id}, {"baseToken", {{"address", base}}}, {"quoteToken", {{"address", quote}}}};
  if (!liquidity.is_discarded()) p["liquidity"] = std::move(liquidity);
  return p;
}
json usd(json value) { return {{"usd", std::move(value)}}; }
const json kNoLiquidity = json(json::value_t::discarded);

// What the mint gets from one answer: the chosen pair's id, "none" (silent) or "warn".
std::string outcome(int status, const std::string& body, const std::string& mint) {
  DexAnswer answer = read_dex_answer(status, body);
  if (answer.failure) return "warn";
  if (answer.pairs.is_null()) return "none";
  try {
    auto pair = select_pair(answer.pairs, mint);
    return pair ? (*pair)["pairAddress"].get<std::string>() : "none";
  } catch (const std::exception&) {
    return "warn";
  }
}

std::string pairs_body(std::initializer_list<json> pairs) { return json{{"schemaVersion", "1.0.0"}, {"pairs", pairs}}.dump(); }

TEST(PairChoice, Table) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string mint;
    std::string expected;
  } cases[] = {
      {"most liquid, first of equals", 200, pairs_body({pair_of(A, usd(500), "p500"), pair_of(A, usd(900), "p900a"), pair_of(A, usd(900), "p900b")}), A, "p900a"},
      {"no liquidity member counts as 0", 200, pairs_body({pair_of(A, kNoLiquidity, "bare"), pair_of(A, usd(0), "zero")}), A, "bare"},
      {"no usd counts as 0", 200, pairs_body({pair_of(A, json::object(), "empty"), pair_of(A, usd(1), "one")}), A, "one"},
      {"usd as numeric text", 200, pairs_body({pair_of(A, usd(5), "five"), pair_of(A, usd("50.5"), "text")}), A, "text"},
      {"matched as the quote token", 200, pairs_body({pair_of("X", usd(5), "quoted", A.c_str())}), A, "quoted"},
      {"pairs null", 200, R"({"schemaVersion":"1.0.0","pairs":null})", A, "none"},
      {"pairs empty", 200, R"({"pairs":[]})", A, "none"},
      {"pairs absent", 200, R"({"schemaVersion":"1.0.0"})", A, "none"},
      {"pairs false", 200, R"({"pairs":false})", A, "none"},
      {"pairs empty text", 200, R"({"pairs":""})", A, "none"},
      {"pairs zero", 200, R"({"pairs":0})", A, "none"},
      {"pairs empty object", 200, R"({"pairs":{}})", A, "none"},
      {"status 404", 404, pairs_body({pair_of(A, usd(1), "p")}), A, "none"},
      {"status 429", 429, "Too many requests", A, "none"},
      {"body not JSON", 200, "<html>oops</html>", A, "warn"},
      {"top level not an object", 200, "[1,2]", A, "warn"},
      {"pairs not a list", 200, R"({"pairs":"abc"})", A, "warn"},
      {"a pair not an object", 200, R"({"pairs":[3]})", A, "warn"},
      {"lone pair with null liquidity", 200, pairs_body({pair_of(A, nullptr, "p")}), A, "warn"},
      {"lone pair with null usd passes", 200, pairs_body({pair_of(A, usd(nullptr), "lone")}), A, "lone"},
      {"null usd among two", 200, pairs_body({pair_of(A, usd(nullptr), "p1"), pair_of(A, usd(5), "p2")}), A, "warn"},
      {"usd text that is no number among two", 200, pairs_body({pair_of(A, usd("lots"), "p1"), pair_of(A, usd(5), "p2")}), A, "warn"},
      // A request carrying several mints: each mint sees only the pairs that name it.
      {"batch: own pair only", 200, pairs_body({pair_of(B, usd(9000), "b"), pair_of(A, usd(10), "a")}), A, "a"},
      {"batch: no own pair", 200, pairs_body({pair_of(B, usd(9000), "b")}), A, "none"},
      {"batch: another mint's bad pair is not ours", 200, pairs_body({pair_of(B, nullptr, "b"), pair_of(A, usd(1), "a")}), A, "a"},
      {"batch: the other mint warns", 200, pairs_body({pair_of(B, nullptr, "b"), pair_of(A, usd(1), "a")}), B, "warn"},
      // Hostile figures: a pair that cannot be ranked is no answer for its mint (retried).
      {"inf text among two", 200, pairs_body({pair_of(A, usd("inf"), "p1"), pair_of(A, usd(5), "p2")}), A, "warn"},
      {"nan text among two", 200, pairs_body({pair_of(A, usd(5), "p1"), pair_of(A, usd("nan"), "p2")}), A, "warn"},
      {"true among two", 200, pairs_body({pair_of(A, usd(true), "p1"), pair_of(A, usd(0), "p2")}), A, "warn"},
      {"negative among two", 200, pairs_body({pair_of(A, usd(-5), "p1"), pair_of(A, usd(1), "p2")}), A, "warn"},
      {"1e999 among two", 200, R"({"pairs":[{"pairAddress":"p1","baseToken":{"address":")" + A + R"("},"liquidity":{"usd":"1e999"}},{"pairAddress":"p2","baseToken":{"address":")" + A + R"("},"liquidity":{"usd":1}}]})", A, "warn"},
      {"pair naming no token is ignored", 200, R"({"pairs":[{"pairAddress":"x","liquidity":{"usd":5}}]})", A, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.status, c.body, c.mint), c.expected) << c.name;
}

TEST(PriceReading, BothReplyShapes) {
  const std::string M = A;
  struct Case {
    std::string body;
    std::optional<double> price;
  } cases[] = {
      {R"({"data":{"id":"x","price":1.25}})", 1.25},
      {R"({"data":{"price":"2.5"}})", 2.5},
      {R"({"data":{"price":0}})", std::nullopt},  // not finite and above zero: no price
      {R"({"data":{"price":-3}})", std::nullopt},
      {json{{M, {{"usdPrice", -0.5}}}}.dump(), std::nullopt},
      {json{{M, {{"usdPrice", "1e999"}}}}.dump(), std::nullopt},
      {json{{M, {{"usdPrice", 147.48}, {"decimals", 9}}}}.dump(), 147.48},
      {json{{"data", {{"price", 7}}}, {M, {{"usdPrice", 8}}}}.dump(), 7.0},  // data.price first
      {R"({"data":{"id":"x"}})", std::nullopt},
      {R"({"data":{"price":null}})", std::nullopt},
      {R"({"data":{"price":"n/a"}})", std::nullopt},
      {R"({"data":null})", std::nullopt},
      {R"({})", std::nullopt},  // a mint without a reliable price is left out
      {json{{M, {{"decimals", 9}}}}.dump(), std::nullopt},
      {json{{M, {{"usdPrice", nullptr}}}}.dump(), std::nullopt},
      {"<html>502</html>", std::nullopt},
      // Hostile prices: none is a price.
      {R"({"data":{"price":true}})", std::nullopt},
      {json{{M, {{"usdPrice", true}}}}.dump(), std::nullopt},
      {json{{M, {{"usdPrice", "inf"}}}}.dump(), std::nullopt},
      {json{{M, {{"usdPrice", "nan"}}}}.dump(), std::nullopt},
      {json{{M, {{"usdPrice", "-1"}}}}.dump(), std::nullopt},
      {json{{M, {{"usdPrice", 0}}}}.dump(), std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.price)
      EXPECT_EQ(read_price(c.body, M), *c.price) << c.body;
    else
      EXPECT_THROW(read_price(c.body, M), std::exception) << c.body;
  }
}

// The batch reading and DexScreener's pair price leave out what is no price.
TEST(PriceReading, HostilePricesAreAbsent) {
  const json batch = {{A, {{"usdPrice", true}}}, {B, {{"usdPrice", "nan"}}}, {"C", {{"usdPrice", 2.5}}},
                      {"D", {{"usdPrice", -1}}}, {"E", {{"usdPrice", "inf"}}}, {"F", {{"usdPrice", 0}}}};
  const PriceBatch read = read_prices(batch.dump(), {A, B, "C", "D", "E", "F", "G"});
  EXPECT_EQ(read.prices, (std::map<std::string, double>{{"C", 2.5}}));
  // Each unusable one is named with its member, for the record; "G", left out, is simply absent.
  EXPECT_EQ(read.unusable, (std::map<std::string, std::string>{
                               {A, "usdPrice cannot be read as a market figure: true"},
                               {B, "usdPrice is not a finite number of at least 0: \"nan\""},
                               {"D", "usdPrice is not a finite number of at least 0: -1"},
                               {"E", "usdPrice is not a finite number of at least 0: \"inf\""},
                               {"F", "usdPrice is not above 0: 0"},
                           }));
  struct {
    json price;
    std::optional<double> read;
  } cases[] = {{"0.5", 0.5}, {1e-9, 1e-9}, {true, std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
               {"-1", std::nullopt}, {0, std::nullopt}, {nullptr, std::nullopt}, {json::object(), std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(pair_price_usd(json{{"priceUsd", c.price}}), c.read) << c.price;
}

TEST(QuoteReading, AmountsAreWholeNumbersWrittenAsText) {
  const std::vector<std::pair<json, std::optional<std::uint64_t>>> cases = {
      {"490000000", 490'000'000},
      {"18446744073709551615", 18446744073709551615u},
      {"0", 0},
      {"18446744073709551616", std::nullopt},
      {490000000, std::nullopt},  // Jupiter writes amounts as text
      {"-1", std::nullopt},
      {"4.9e8", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [amount, read] : cases) {
    const QuoteTerms terms = read_quote_terms({{"otherAmountThreshold", amount}, {"outAmount", amount}});
    EXPECT_EQ(terms.other_amount_threshold, read) << amount;
    EXPECT_EQ(terms.out_amount, read) << amount;
  }
  const QuoteTerms full = read_quote_terms({{"inputMint", "A"}, {"outputMint", "B"}, {"inAmount", "7"},
                                            {"slippageBps", 250}, {"swapMode", "ExactIn"}});
  EXPECT_EQ(full.input_mint, "A");
  EXPECT_EQ(full.output_mint, "B");
  EXPECT_EQ(full.in_amount, 7u);
  EXPECT_EQ(full.slippage_bps, 250);
  EXPECT_EQ(full.swap_mode, "ExactIn");
  EXPECT_FALSE(read_quote_terms(json::array()).in_amount);
}

TEST(GetPrice, AgainstALocalServer) {
  Settings s = EngineFixture::tuned_defaults();
  s.jupiter_api_key = "JUP-SECRET-KEY";
  EngineFixture fx(EngineFixture::no_engine);
  int status = 500;
  std::string body = R"({"data":{"price":"0.000123"}})";
  LocalHttpServer server(fx.io, [&](const auto&) { return Reply{status, body}; });
  s.endpoints.jupiter_price = server.url() + "/price/v3?ids=";
  fx.start(s);

  auto run = [&](std::string mint) {
    return fx.run([&, mint]() -> boost::asio::awaitable<std::optional<double>> {
      auto price = co_await get_price(fx.engine(), mint);
      server.close();
      co_return price;
    }());
  };
  // The status is not examined: a 500 whose body holds a price gives that price.
  EXPECT_EQ(run(A), 0.000123);
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(server.requests[0].target, "/price/v3?ids=" + A);
  EXPECT_EQ(server.requests[0].api_key, "JUP-SECRET-KEY");

  body = "<html>Bad gateway</html>";
  EngineFixture fx2(EngineFixture::no_engine);
  LocalHttpServer server2(fx2.io, [&](const auto&) { return Reply{502, body}; });
  s.endpoints.jupiter_price = server2.url() + "/price?id=";
  fx2.start(s);
  auto price = fx2.run([&]() -> boost::asio::awaitable<std::optional<double>> {
    auto p = co_await get_price(fx2.engine(), "a/b?c=d");
    server2.close();
    co_return p;
  }());
  EXPECT_FALSE(price);
  // The mint is percent-encoded into the query; the key never shows in a record.
  EXPECT_EQ(server2.requests.at(0).target, "/price?id=a%2Fb%3Fc%3Dd");
  auto records = fx2.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "WARNING");
  EXPECT_EQ(records[0].message.rfind("[PRICE] Failed to fetch price for a/b?c=d: ", 0), 0u) << records[0].message;
  EXPECT_EQ(records[0].message.find("JUP-SECRET"), std::string::npos);
}

TEST(GetPrice, WithoutKeySendsNoHeaderAndUnreachableWarns) {
  EngineFixture fx(EngineFixture::no_engine);
  LocalHttpServer server(fx.io, [&](const auto&) { return Reply{200, json{{A, {{"usdPrice", 2}}}}.dump()}; });
  Settings s = EngineFixture::tuned_defaults();
  s.endpoints.jupiter_price = server.url() + "/p?ids=";
  fx.start(s);
  auto price = fx.run([&]() -> boost::asio::awaitable<std::optional<double>> {
    auto p = co_await get_price(fx.engine(), A);
    server.close();
    co_return p;
  }());
  EXPECT_EQ(price, 2.0);
  EXPECT_EQ(server.requests.at(0).api_key, "");

  s.endpoints.jupiter_price = "http://127.0.0.1:1/p?ids=";
  fx.start(s);
  price = fx.run(get_price(fx.engine(), A));
  EXPECT_FALSE(price);
  EXPECT_EQ(fx.records().back().message.rfind("[PRICE] Failed to fetch price for " + A + ": ", 0), 0u);
}

Settings dex_at(std::string tokens_url) {
  Settings s = EngineFixture::tuned_defaults();
  s.endpoints.dexscreener_tokens = std::move(tokens_url);
  return s;
}

// Light load: ten look-ups one after another each go alone and at once, which spends the
// burst of the rate limit; look-ups started next wait together for the next request.
void spend_burst(EngineFixture& fx, LocalHttpServer& server) {
  for (int i = 0; i < 10; ++i) fx.run(fetch_dex_data(fx.engine(), "warm" + std::to_string(i)));
  ASSERT_EQ(server.requests.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(server.requests[i].target, "/t/warm" + std::to_string(i));
  server.requests.clear();
}

// Look-ups waiting together share one request; each gets its own pair and its own texts.
TEST(FetchDexData, SharedRequestGivesEachMintItsOwnAnswer) {
  EngineFixture fx(EngineFixture::no_engine);
  const std::string C = "CCCCCCmintcccccccccccccccccccccccccccccccccc";
  LocalHttpServer server(fx.io, [&](const auto&) {
    return Reply{200, pairs_body({pair_of(A, usd(10), "a-small"), pair_of(B, nullptr, "b-bad"), pair_of(A, usd(20), "a-big"),
                                  pair_of("other", usd(1e9), "unrelated")})};
  });
  fx.start(dex_at(server.url() + "/t/"));
  spend_burst(fx, server);
  using Result = std::optional<json>;
  std::vector<Result> results(3);
  auto one = [&](int i, std::string mint) -> boost::asio::awaitable<void> {
    results[i] = co_await fetch_dex_data(fx.engine(), mint);
  };
  std::vector<boost::asio::awaitable<void>> lookups;
  lookups.push_back(one(0, A));
  lookups.push_back(one(1, B));
  lookups.push_back(one(2, C));
  fx.run_together(std::move(lookups));
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(server.requests[0].target, "/t/" + A + "," + B + "," + C);
  ASSERT_TRUE(results[0]);
  EXPECT_EQ((*results[0])["pairAddress"], "a-big");
  EXPECT_FALSE(results[1]);
  EXPECT_FALSE(results[2]);
  auto records = fx.records();
  ASSERT_EQ(records.size(), 1u);  // C has no pair: silent; B's pair cannot be ranked: warned
  EXPECT_EQ(records[0].level, "WARNING");
  EXPECT_EQ(records[0].message.rfind("[DEX] Error fetching DexScreener for " + B + ": ", 0), 0u);
}

TEST(FetchDexData, FailuresOfARequestReachEveryMintItCarried) {
  struct Case {
    int status;
    std::string body;
    std::size_t warnings;
  } cases[] = {{503, "busy", 0}, {200, R"({"pairs":null})", 0}, {200, "not json", 2}};
  for (const auto& c : cases) {
    EngineFixture fx(EngineFixture::no_engine);
    LocalHttpServer server(fx.io, [&](const auto&) { return Reply{c.status, c.body}; });
    fx.start(dex_at(server.url() + "/t/"));
    spend_burst(fx, server);
    std::size_t warm_records = fx.records().size();
    auto one = [&](std::string mint) -> boost::asio::awaitable<void> {
      EXPECT_FALSE(co_await fetch_dex_data(fx.engine(), mint));
    };
    std::vector<boost::asio::awaitable<void>> lookups;
    lookups.push_back(one(A));
    lookups.push_back(one(B));
    fx.run_together(std::move(lookups));
    EXPECT_EQ(server.requests.size(), 1u) << c.body;
    auto records = fx.records();
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(warm_records));
    EXPECT_EQ(records.size(), c.warnings) << c.body;
    for (auto& r : records) EXPECT_EQ(r.message.rfind("[DEX] Error fetching DexScreener for ", 0), 0u);
  }

  // No connection: the warning for the mint, no result.
  EngineFixture fx(dex_at("http://127.0.0.1:1/t/"));
  EXPECT_FALSE(fx.run(fetch_dex_data(fx.engine(), A)));
  ASSERT_EQ(fx.records().size(), 1u);
  EXPECT_EQ(fx.records()[0].message.rfind("[DEX] Error fetching DexScreener for " + A + ": ", 0), 0u);
}

}  // namespace
}  // namespace krv
