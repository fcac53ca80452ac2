#include "engine/base/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace krv {

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(50);

std::string failure(const std::string& what, int error) { return what + ": " + std::strerror(error); }

}  // namespace

FolderLock::FolderLock(const std::string& path, std::chrono::milliseconds patience) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty() && ::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST)
    throw FolderLockUnavailable(failure(folder.string() + " cannot be made", errno));
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd_ < 0) throw FolderLockUnavailable(failure(path + " cannot be opened", errno));
  // flock, not fcntl: it belongs to this descriptor alone, and the kernel drops it when the process ends.
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up) {
      ::close(fd_);
      if (error == EWOULDBLOCK) throw FolderLockHeld(path + " is held");
      throw FolderLockUnavailable(failure(path + " cannot be locked", error));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace krv
