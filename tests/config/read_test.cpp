#include "config/read.h"

#include <gtest/gtest.h>

namespace krv::config {
namespace {

TEST(Read, TellsTheFirstRuleTheBytesBreak) {
  struct Case {
    std::string bytes;
    Problem problem;
  } cases[] = {
      {"", Problem::Empty},
      {"\xEF\xBB\xBF{}", Problem::ByteOrderMark},
      {"\xEF\xBB\xBF{\"rpc\": \"\xE9\"}", Problem::ByteOrderMark},
      {"{\"rpc\": \"\xE9\"}", Problem::NotUtf8},
      {"{\"private_key\": \"5Secret\xFF\"}", Problem::NotUtf8},
      {"{\"rpc\": \"\xC0\xAF\"}", Problem::NotUtf8},      // overlong
      {"{\"rpc\": \"\xED\xA0\x80\"}", Problem::NotUtf8},  // a surrogate
      {"{\"rpc\": ", Problem::NotJson},
      {"{\"private_key\": \"5Secret\",,}", Problem::NotJson},
      {"{} {}", Problem::NotJson},
      {"{\"a\": 1e999}", Problem::NotJson},  // beyond double range
      {"   ", Problem::NotJson},
      {"[1, 2]", Problem::NotObject},
      {"\"x\"", Problem::NotObject},
      {"null", Problem::NotObject},
      {"{}", Problem::None},
      {" {\"rpc\": \"r\u00e9seau\"}\n\n", Problem::None},
  };
  for (const auto& c : cases) {
    const ReadResult read = read_bytes(c.bytes);
    EXPECT_EQ(read.problem, c.problem) << c.bytes;
    const bool refused_by_parser = c.problem == Problem::NotJson || c.problem == Problem::NotUtf8;
    EXPECT_EQ(!read.parse_error.empty(), refused_by_parser) << c.bytes;
  }
}

TEST(Read, KeepsKeyOrderNumberKindsAndANonObjectValue) {
  ReadResult read = read_bytes(R"({"zeta": 1, "min_liquidity_usd": 8000.0, "n": 8000, "dry_run": "false"})");
  ASSERT_EQ(read.problem, Problem::None);
  std::vector<std::string> keys;
  for (const auto& item : read.value.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "min_liquidity_usd", "n", "dry_run"}));
  EXPECT_TRUE(read.value["min_liquidity_usd"].is_number_float());
  EXPECT_TRUE(read.value["n"].is_number_integer());

  // The engine copies a sample before it refuses a top level that is not an object.
  read = read_bytes("[1, 2]");
  EXPECT_EQ(read.problem, Problem::NotObject);
  EXPECT_EQ(read.value, Json::array({1, 2}));
}

// The parser keeps the last of two equal keys; the reader names the first one repeated.
TEST(Read, DuplicateKeysAreNamedWithTheirParents) {
  const struct {
    const char* bytes;
    const char* duplicate;  // "": none
  } cases[] = {
      {R"({"buy_amount_sol": 0.1, "dry_run": true, "buy_amount_sol": 50})", "buy_amount_sol"},
      {R"({"endpoints": {"pump_ws": "ws://a", "pump_ws": "ws://b"}, "rpc": ""})", "endpoints.pump_ws"},
      {R"({"a": {"b": {"c": 1, "c": 2}}, "a2": 1})", "a.b.c"},
      {R"({"x": 1, "y": 2, "y": 3, "x": 4})", "y"},
      // Equal names in different objects are no duplicates.
      {R"({"pump_ws": 1, "endpoints": {"pump_ws": "ws://a"}, "list": [{"k": 1}, {"k": 2}]})", ""},
      {R"({"list": [{"k": 1, "k": 2}]})", "k"},
      {R"({"a": {"k": 1}, "b": {"k": 1}})", ""},
  };
  for (const auto& c : cases) {
    const ReadResult read = read_bytes(c.bytes);
    EXPECT_EQ(read.problem, *c.duplicate ? Problem::DuplicateKey : Problem::None) << c.bytes;
    EXPECT_EQ(read.duplicate_key, c.duplicate) << c.bytes;
  }
}

TEST(Read, ParseErrorGivesThePlaceButNotTheTextItStoppedIn) {
  for (const char* bytes : {"{\"private_key\": \"5SecretKeyText", "{\"private_key\": 5SecretKeyText}",
                            "{\"private_key\": \"5SecretKeyText\xFF\"}"}) {
    const ReadResult read = read_bytes(bytes);
    EXPECT_NE(read.parse_error.find("line 1, column"), std::string::npos) << read.parse_error;
    EXPECT_EQ(read.parse_error.find("SecretKey"), std::string::npos) << read.parse_error;
    EXPECT_EQ(read.parse_error.find("last read"), std::string::npos) << read.parse_error;
  }
}

}  // namespace
}  // namespace krv::config
