/*
 * Pins down the exact output of the config writer, from single numbers through whole documents to
 * the file on disk. The document cases also go back through read_bytes, which holds writer and
 * reader to the same format. The file tests each work in a temporary folder of their own and look
 * at content, permission bits and the names left in the folder, after successful and failed writes
 * alike.
 */
#include "config/write.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>
#include <algorithm>

#include "config/read.h"

namespace krv::config {
namespace {

// The sum 0.1 + 0.2 is a different double from 0.3, so it needs all 17 digits to read back as
// itself.
TEST(FormatDouble, ShortestRoundTripWithAFractionAndExponentsOutsideTheFixedRange) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.25, "0.25"},
      {250, "250.0"},
      {60, "60.0"},
      {67.0, "67.0"},
      {70.0, "70.0"},
      {8000.0, "8000.0"},
      {0.1, "0.1"},
      {1, "1.0"},
      {-0.5, "-0.5"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},  // 1e-4 stays fixed
      {5e-05, "5e-05"},    // below 1e-4 takes an exponent
      {1.5e-7, "1.5e-07"},
      {1.25e-7, "1.25e-07"},
      {1e15, "1000000000000000.0"},  // stays fixed
      {1e16, "1e+16"},               // from 1e16 on, an exponent
      {1.5e17, "1.5e+17"},
      {1e300, "1e+300"},
      {1.2345e100, "1.2345e+100"},
      {61.95, "61.95"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {2.5e-320, "2.5e-320"},  // subnormal
      // JSON has no such numbers; these read back as near as JSON allows.
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "1e999"},
      {-std::numeric_limits<double>::infinity(), "-1e999"},
  };
  // Text is compared, not the number: 0.0 equals -0.0 and NaN does not equal itself, so a numeric
  // check would miss the lost sign and fail on "null".
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

TEST(FileText, WritesTheConfigLayoutAndReadsBackTheSame) {
  // Keys go in out of alphabetical order, z_first before a_text, so a writer that sorted them
  // would fail the comparison below.
  Json built = Json::object();
  built["z_first"] = 1;
  built["a_text"] = "caf\u00e9 \U0001F680 \"q\" \\ /\n\t\x01\x7f";
  built["float"] = 8000.0;
  built["negative"] = -3;
  // The largest 64-bit unsigned value: a double would round it and a signed integer could not hold
  // it.
  built["big"] = std::uint64_t{18446744073709551615ULL};
  built["nested"] = Json::object({{"list", Json::array({1, 2.5, nullptr, false})}, {"empty", Json::object()}});
  built["empty_list"] = Json::array();

  struct Case {
    Json value;
    std::string text;
  } cases[] = {
      {Json::parse(
           R"({"rpc": "", "n": 8000, "f": 8000.0, "q": 0.25, "tiny": 1e-05, "big": 1e16, "ok": true, "none": null,
               "text": "Zoë \"🚀\"\n\t", "list": [1, [], {}], "obj": {"a": {"b": [2]}}, "empty": {}})"),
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
       "}"},
      {built,
       "{\n"
       "  \"z_first\": 1,\n"
       "  \"a_text\": \"caf\\u00e9 \\ud83d\\ude80 \\\"q\\\" \\\\ /\\n\\t\\u0001\\u007f\",\n"
       "  \"float\": 8000.0,\n"
       "  \"negative\": -3,\n"
       "  \"big\": 18446744073709551615,\n"
       "  \"nested\": {\n"
       "    \"list\": [\n"
       "      1,\n"
       "      2.5,\n"
       "      null,\n"
       "      false\n"
       "    ],\n"
       "    \"empty\": {}\n"
       "  },\n"
       "  \"empty_list\": []\n"
       "}"},
      {Json::object(), "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_text(c.value), c.text);
    // Reading back must also keep the number types apart, as 8000 and 8000.0 are written
    // differently.
    ReadResult back = read_bytes(file_text(c.value));
    EXPECT_EQ(back.problem, Problem::None) << c.text;
    EXPECT_EQ(back.value, c.value) << c.text;  // same keys, order and values
  }
}

// One replacement stands for each bad byte: the cut-off sequence E2 82 gives two, not one. The
// literal is split because b and c are hex digits and would otherwise be taken into the escape
// before them.
TEST(FileText, MalformedUtf8IsWrittenAsTheReplacementCharacter) {
  // Never handed over by the reader; a value built in code could hold it.
  EXPECT_EQ(file_text(Json("a\xFF" "b\xE2\x82" "c\xC0\xAF")), "\"a\\ufffdb\\ufffd\\ufffdc\\ufffd\\ufffd\"");
}

// A folder of its own, and its entries' names, for the writes below.
class OwnerOnlyWrite : public ::testing::Test {
 protected:
  OwnerOnlyWrite() {
    // mkdtemp fills in the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char name[] = "/tmp/krv-write-XXXXXX";
    dir_ = ::mkdtemp(name);
  }
  ~OwnerOnlyWrite() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  // Sorted, because a directory is walked in no set order. Hidden names are included and
  // subfolders are not entered, so a leftover temporary file shows up here whatever its name.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static unsigned mode_of(const std::string& file) {
    // Zeroed first, so a file that cannot be examined gives mode 0, which fails a comparison with
    // 0600.
    struct stat info {};
    ::stat(file.c_str(), &info);
    return info.st_mode & 07777;
  }
  std::filesystem::path dir_;
};

// A file created 0644 by an open umask, or left 0644 by the user, comes out 0600.
TEST_F(OwnerOnlyWrite, ReplacesTheFileOwnerOnlyWhateverTheUmaskAndTheOldMode) {
  const std::string config = path("config.json");
  // With no umask bits to help, the 0600 has to come from the writer itself. The umask belongs to
  // the whole process, so it is put back below for the other tests.
  const mode_t umask_before = ::umask(0);
  write_file_owner_only(config, "{\"private_key\": \"5Secret\"}");
  EXPECT_EQ(mode_of(config), 0600u);
  ::chmod(config.c_str(), 0644);
  write_file_owner_only(config, "{}");
  ::umask(umask_before);
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_EQ(read(config), "{}");
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});  // nothing left beside it
}

TEST_F(OwnerOnlyWrite, AFailureNamesItsStepAndLeavesTheFileAsItWas) {
  const std::string config = path("config.json");
  write_file_owner_only(config, "before");
  try {
    write_file_owner_only(path("missing/config.json"), "x");
    ADD_FAILURE() << "written into a folder that does not exist";
  } catch (const FileWriteError& e) {
    // The step tells the two failures apart: without the folder no new file can be made, while the
    // case below gets as far as the rename.
    EXPECT_STREQ(e.step, "create");
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  // A folder in the way of the rename.
  std::filesystem::create_directories(dir_ / "taken" / "inside");
  try {
    write_file_owner_only(path("taken"), "x");
    ADD_FAILURE() << "renamed over a folder";
  } catch (const FileWriteError& e) {
    EXPECT_STREQ(e.step, "replace");
  }
  EXPECT_EQ(read(config), "before");
  // The failed rename must also have cleared away the new file it was about to move into place.
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.json", "taken"}));
}

}  // namespace
}  // namespace krv::config
