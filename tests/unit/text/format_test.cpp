#include "engine/text/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/text/json_layout.h"

namespace krv::text {
namespace {

TEST(Format, ShortestRoundTripDoubles) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.25, "0.25"},     {250, "250.0"},       {60, "60.0"},         {67.0, "67.0"},
      {0.1, "0.1"},       {1, "1.0"},           {-0.5, "-0.5"},       {0, "0.0"},
      {-0.0, "-0.0"},     {5e-05, "5e-05"},     {0.0001, "0.0001"},   {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},             {1.5e-7, "1.5e-07"},  {1.2345e100, "1.2345e+100"},
      {61.95, "61.95"},   {0.30000000000000004, "0.30000000000000004"},
      {123456789.125, "123456789.125"},         {2.5e-320, "2.5e-320"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr_double(c.value), c.text) << c.text;
  EXPECT_EQ(repr_double(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(repr_double(std::nan("")), "nan");
}

TEST(Format, ThousandsFixedTwoDigitsAndFirstSix) {
  EXPECT_EQ(thousands(8000), "8,000");
  EXPECT_EQ(thousands(15000), "15,000");
  EXPECT_EQ(thousands(999.5), "1,000");  // rounds half to even on the exact binary value
  EXPECT_EQ(thousands(0.5), "0");
  EXPECT_EQ(thousands(1234567.89), "1,234,568");
  EXPECT_EQ(thousands(-1234.4), "-1,234");
  EXPECT_EQ(thousands(100), "100");

  EXPECT_EQ(fixed(0.1, 2), "0.10");
  EXPECT_EQ(fixed(61.95, 1), "62.0");
  EXPECT_EQ(fixed(1.5, 4), "1.5000");

  EXPECT_EQ(two_digits(5), "05");
  EXPECT_EQ(two_digits(17), "17");
  EXPECT_EQ(two_digits(123), "123");
  EXPECT_EQ(two_digits(-1), "-1");

  EXPECT_EQ(first6("7GCihgDB8fe6KNjn"), "7GCihg");
  EXPECT_EQ(first6("abc"), "abc");
  EXPECT_EQ(first6("ééééééé"), "éééééé");  // never cuts a UTF-8 sequence
}

TEST(Format, TrimRemovesBlanksAtBothEndsOnly) {
  EXPECT_EQ(trim("  a b \t\r\n\v\f"), "a b");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("x"), "x");
}

TEST(JsonLayout, WritesTheConfigLayout) {
  auto value = nlohmann::ordered_json::parse(
      R"({"rpc": "", "n": 8000, "f": 8000.0, "q": 0.25, "tiny": 1e-05, "big": 1e16, "ok": true, "none": null,
          "text": "Zoë \"🚀\"\n\t", "list": [1, [], {}], "obj": {"a": {"b": [2]}}, "empty": {}})");
  EXPECT_EQ(to_config_layout(value),
            "{\n"
            "  \"rpc\": \"\",\n"
            "  \"n\": 8000,\n"
            "  \"f\": 8000.0,\n"
            "  \"q\": 0.25,\n"
            "  \"tiny\": 1e-05,\n"
            "  \"big\": 1e+16,\n"
            "  \"ok\": true,\n"
            "  \"none\": null,\n"
            "  \"text\": \"Zo\\u00eb \\\"\\ud83d\\ude80\\\"\\n\\t\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"obj\": {\n"
            "    \"a\": {\n"
            "      \"b\": [\n"
            "        2\n"
            "      ]\n"
            "    }\n"
            "  },\n"
            "  \"empty\": {}\n"
            "}");
}

}  // namespace
}  // namespace krv::text
