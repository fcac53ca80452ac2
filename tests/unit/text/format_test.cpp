#include "engine/text/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace krv::text {
namespace {

// The finite forms are config.json's number form, tested with the config library.
TEST(Format, ReprDoubleIsTheConfigFormWithLogWordsForTheRest) {
  EXPECT_EQ(repr_double(250), "250.0");
  EXPECT_EQ(repr_double(5e-05), "5e-05");
  EXPECT_EQ(repr_double(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(repr_double(-std::numeric_limits<double>::infinity()), "-inf");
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

// Text from outside goes into a record as one short line.
TEST(Format, ExcerptEscapesControlsAndCutsOnACharacter) {
  struct {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"plain", 200, "plain"},
      {"x\n07:00:00 | INFO | forged", 200, "x\\n07:00:00 | INFO | forged"},
      {"\x1b[2J\r\t", 200, "\\x1b[2J\\r\\t"},
      {std::string("a\0b\x7f", 4), 200, "a\\x00b\\x7f"},
      {"abcdef", 3, "abc…"},
      {"abcdef", 6, "abcdef"},
      {"aé", 2, "a…"},  // the cut backs up to the start of é
      {"🚀🚀", 5, "🚀…"},
      {std::string(2'000'000, 'x'), 200, std::string(200, 'x') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(excerpt(c.in, c.max), c.out) << c.in.substr(0, 40);
  EXPECT_EQ(escape_controls("a\nb\x1b", /*keep_line_feeds=*/true), "a\nb\\x1b");
}

}  // namespace
}  // namespace krv::text
