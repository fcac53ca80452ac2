// The session's recording: one owner-only file a UTC day, rows queued and written in one
// transaction, old days deleted by name and nothing else.

#include "engine/trade/recording.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace krv {
namespace {

namespace fs = std::filesystem;

constexpr double kDay = 86400;
constexpr double kMidnight = 1'765'929'600;  // 2025-12-17 00:00:00 UTC

class RecordingTest : public ::testing::Test {
 protected:
  RecordingTest() {
    std::string pattern = (fs::temp_directory_path() / "krv-recording-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~RecordingTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path folder() const { return dir_ / "data" / "recordings"; }

  fs::path dir_;
};

std::int64_t count(const fs::path& file, const std::string& sql) {
  sqlite::Database db(file.string());
  return db.query_int64(sql);
}

TEST_F(RecordingTest, RowsWaitInMemoryThenGoToTheFileOfTheirUtcDay) {
  Recording recording(folder());
  recording.start_session(kMidnight - 10, R"({"take_profit_percent":250})", "hash-1");
  recording.add(RecordedEvent{kMidnight - 5, 1.0, "stream", "MintA", R"({"mint":"MintA"})"});
  recording.add(RecordedPrice{kMidnight - 1, 2.0, "MintA", "curve", 3e-8, 1'000'000'000'000'000, 30'000'000'000, false});
  recording.add(RecordedEvent{kMidnight + 1, 3.0, "connection", "", "reconnected"});
  EXPECT_EQ(recording.pending(), 3u);
  EXPECT_FALSE(fs::exists(folder()));  // nothing touched the disk yet

  recording.flush();
  EXPECT_EQ(recording.pending(), 0u);
  EXPECT_EQ(recording.written(), 3u);
  const fs::path before = folder() / "2025-12-16.sqlite3";
  const fs::path after = folder() / "2025-12-17.sqlite3";
  ASSERT_TRUE(fs::exists(before));
  ASSERT_TRUE(fs::exists(after));
  EXPECT_EQ(recording_file(folder(), kMidnight), after);

  // Each day file has the session's settings and its own rows.
  EXPECT_EQ(count(before, "SELECT count(*) FROM sessions WHERE settings_hash = 'hash-1' AND started_at = " +
                              std::to_string(kMidnight - 10)),
            1);
  EXPECT_EQ(count(after, "SELECT count(*) FROM sessions WHERE settings LIKE '%take_profit_percent%'"), 1);
  EXPECT_EQ(count(before, "SELECT count(*) FROM events WHERE kind = 'stream' AND mint = 'MintA' AND mono = 1.0"), 1);
  EXPECT_EQ(count(before, "SELECT count(*) FROM prices WHERE source = 'curve' AND virtual_sol = 30000000000 "
                          "AND complete = 0 AND price_sol = 3e-8"),
            1);
  EXPECT_EQ(count(after, "SELECT count(*) FROM events WHERE kind = 'connection' AND mint IS NULL"), 1);

  // Owner-only, in WAL, at the schema's version.
  struct stat st {};
  ASSERT_EQ(::stat(after.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(count(after, "PRAGMA user_version"), recording_migrations().back().version);
  sqlite::Database db(after.string());
  EXPECT_EQ(db.query_text("PRAGMA journal_mode"), "wal");

  // Another flush adds to the same files and the same session.
  recording.add(RecordedEvent{kMidnight + 2, 4.0, "pair", "MintA", "{}"});
  recording.flush();
  EXPECT_EQ(count(after, "SELECT count(*) FROM sessions"), 1);
  EXPECT_EQ(count(after, "SELECT count(*) FROM events"), 2);
}

TEST_F(RecordingTest, AFileThatCannotBeWrittenLosesItsRowsAndNothingElse) {
  fs::create_directories(folder());
  // A folder where the day's file would be.
  fs::create_directories(folder() / "2025-12-17.sqlite3");
  Recording recording(folder());
  recording.start_session(kMidnight, "{}", "h");
  recording.add(RecordedEvent{kMidnight + 5, 1, "stream", "", "x"});
  recording.add(RecordedEvent{kMidnight - 5, 1, "stream", "", "y"});
  EXPECT_NO_THROW(recording.flush());
  EXPECT_EQ(recording.lost(), 1u);
  EXPECT_EQ(recording.written(), 1u);
  EXPECT_EQ(recording.pending(), 0u);
}

TEST_F(RecordingTest, OldDaysAreDeletedByTheirNamesOnly) {
  fs::create_directories(folder());
  const auto touch = [&](const std::string& name) { std::ofstream(folder() / name) << "x"; };
  for (const char* name : {"2025-12-17.sqlite3", "2025-12-04.sqlite3", "2025-12-03.sqlite3", "2025-12-03.sqlite3-wal",
                           "2025-12-03.sqlite3-shm", "2024-01-01.sqlite3", "notes.txt", "2025-12-01.sqlite3.bak"})
    touch(name);
  fs::create_directories(folder() / "2020-01-01.sqlite3");  // a folder of that name is left alone
  fs::create_symlink(dir_ / "elsewhere", folder() / "2020-01-02.sqlite3");

  // Fourteen days kept: the 17th and the thirteen before it, down to the 4th.
  const auto removed = remove_old_recordings(folder(), kMidnight + 3600, 14);
  EXPECT_EQ(removed.size(), 2u);
  for (const char* gone : {"2025-12-03.sqlite3", "2025-12-03.sqlite3-wal", "2025-12-03.sqlite3-shm", "2024-01-01.sqlite3"})
    EXPECT_FALSE(fs::exists(folder() / gone)) << gone;
  for (const char* kept : {"2025-12-17.sqlite3", "2025-12-04.sqlite3", "notes.txt", "2025-12-01.sqlite3.bak",
                           "2020-01-01.sqlite3"})
    EXPECT_TRUE(fs::exists(folder() / kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(folder() / "2020-01-02.sqlite3"));
  EXPECT_TRUE(remove_old_recordings(dir_ / "missing", kMidnight, 14).empty());
}

}  // namespace
}  // namespace krv
