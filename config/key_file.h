#pragma once
// The wallet key in a file of its own (config.json's private_key_file): solana-keygen's
// form, a JSON array of the 64 bytes of the secret key.

#include <string>

namespace krv::config {

// What read_key_file found. Its text is wiped when it goes.
struct KeyFile {
  std::string text;     // the array, blanks around it trimmed; empty when the file cannot be used
  std::string problem;  // why not, to follow the file's name; never shows the key
  unsigned mode = 0;    // the file's permission bits, as stat gives them (0 when it could not be read)

  KeyFile() = default;
  KeyFile(KeyFile&&) = default;
  KeyFile& operator=(KeyFile&&) = default;
  ~KeyFile();
};

// Reads the key file at `path` (a relative path from the working directory): a regular
// file of at most 4 KiB holding the array. Only the layout is checked here: whether the
// halves belong together needs ed25519, which the engine checks at a live start.
KeyFile read_key_file(const std::string& path);

}  // namespace krv::config
