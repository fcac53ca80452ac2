#pragma once
// One engine per working directory: an exclusive lock on a file in data/, held for the
// engine's life. Two engines in one folder would share the journal and the control
// socket, and each would take the other's Telegram updates.

#include <chrono>
#include <stdexcept>
#include <string>

namespace krv {

inline constexpr const char* ENGINE_LOCK_PATH = "data/engine.lock";

// Another process holds the lock.
struct FolderLockHeld : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The lock file (or its folder) cannot be made or opened; the text says why.
struct FolderLockUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class FolderLock {
 public:
  // Takes the lock on `path` (made 0600, its folder 0700 when made here), waiting up to
  // `patience` for a holder that is ending: a killed engine's lock goes with the process,
  // a moment after the kill. Throws FolderLockHeld or FolderLockUnavailable.
  FolderLock(const std::string& path, std::chrono::milliseconds patience);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace krv
