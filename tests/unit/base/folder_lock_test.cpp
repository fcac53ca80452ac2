// One engine per working directory: the lock on data/engine.lock.

#include "engine/base/folder_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace krv {
namespace {

using namespace std::chrono_literals;

class FolderLockTest : public ::testing::Test {
 protected:
  FolderLockTest() {
    char name[] = "/tmp/krv-lock-XXXXXX";
    dir_ = ::mkdtemp(name);
  }
  ~FolderLockTest() override { std::filesystem::remove_all(dir_); }

  std::string lock_path() const { return (dir_ / "data" / "engine.lock").string(); }
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat info {};
    ::stat(p.c_str(), &info);
    return info.st_mode & 07777;
  }
  std::filesystem::path dir_;
};

// flock holds between two open files even in one process, as between two engines.
TEST_F(FolderLockTest, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  std::optional<FolderLock> first;
  first.emplace(lock_path(), 0ms);
  EXPECT_EQ(mode_of(dir_ / "data"), 0700u);
  EXPECT_EQ(mode_of(lock_path()), 0600u);
  EXPECT_THROW(FolderLock(lock_path(), 100ms), FolderLockHeld);
  first.reset();
  EXPECT_NO_THROW(FolderLock(lock_path(), 0ms));  // the file left behind blocks nothing
}

TEST_F(FolderLockTest, AHolderThatEndsWithinThePatienceIsWaitedFor) {
  std::optional<FolderLock> first;
  first.emplace(lock_path(), 0ms);
  std::thread ending([&] {
    std::this_thread::sleep_for(150ms);
    first.reset();
  });
  EXPECT_NO_THROW(FolderLock(lock_path(), 3000ms));
  ending.join();
}

TEST_F(FolderLockTest, AFolderThatCannotBeMadeIsNamed) {
  std::ofstream(dir_ / "data") << "a file where the folder belongs";
  try {
    FolderLock lock(lock_path(), 0ms);
    FAIL() << "locked inside a file";
  } catch (const FolderLockUnavailable& e) {
    EXPECT_EQ(std::string(e.what()), lock_path() + " cannot be opened: Not a directory");
  }
}

}  // namespace
}  // namespace krv
