#include "config/truth.h"

#include <gtest/gtest.h>

#include "config/json.h"

namespace krv::config {
namespace {

TEST(Truth, FalseOnlyForNullFalseZeroAndEmpty) {
  struct Case {
    const char* json;
    bool truth;
  } cases[] = {
      {"false", false}, {"0", false},       {"0.0", false},     {"null", false},     {"\"\"", false},
      {"[]", false},    {"{}", false},      {"true", true},     {"1", true},         {"-1", true},
      {"-2", true},     {"0.1", true},      {"0.5", true},      {"\"false\"", true}, {"\"0\"", true},
      {"[0]", true},    {"{\"a\":0}", true}, {"18446744073709551615", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_truthy(Json::parse(c.json)), c.truth) << c.json;
    EXPECT_EQ(is_truthy(nlohmann::json::parse(c.json)), c.truth) << c.json;
  }
}

}  // namespace
}  // namespace krv::config
