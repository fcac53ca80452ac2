#include "config/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/blanks.h"
#include "config/wallet_address.h"

namespace krv::config {
namespace {

// A key file is some 250 bytes; anything far larger is another file.
constexpr off_t kLargestKeyFile = 4096;

void wipe(std::string& text) {
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

KeyFile::~KeyFile() { wipe(text); }

KeyFile read_key_file(const std::string& path) {
  KeyFile out;
  const auto fail = [&](std::string why) {
    wipe(out.text);
    out.problem = std::move(why);
    return std::move(out);
  };
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) return fail(std::string("cannot be read: ") + std::strerror(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return fail(std::string("cannot be read: ") + std::strerror(errno));
  out.mode = info.st_mode & 07777;
  if (!S_ISREG(info.st_mode)) return fail("is not a file");
  if (info.st_size > kLargestKeyFile) return fail("is too large to be a key file");
  std::string bytes(static_cast<std::size_t>(kLargestKeyFile) + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    const ssize_t n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      wipe(bytes);
      return fail(std::string("cannot be read: ") + std::strerror(errno));
    }
    if (n == 0 || (done += static_cast<std::size_t>(n)) == bytes.size()) break;
  }
  if (done > static_cast<std::size_t>(kLargestKeyFile)) {
    wipe(bytes);
    return fail("is too large to be a key file");
  }
  out.text.assign(trim_blanks(std::string_view(bytes.data(), done)));
  wipe(bytes);
  // The array form alone: a base58 text there would be a key of another tool's making.
  if (!out.text.starts_with('[') || !wallet_address(out.text))
    return fail("is not a solana-keygen key file (a JSON array of 64 numbers)");
  return out;
}

}  // namespace krv::config
