#pragma once
// Writing config.json, in the one layout both programs use.

#include <string>
#include <string_view>
#include <system_error>

#include "config/json.h"

namespace krv::config {

// Two-space indent, one member or item per line, ": " between key and value, keys
// in object order, everything outside printable ASCII as \uXXXX (surrogate pairs
// beyond U+FFFF), whole numbers as they are, fractions by format_double, and no
// line feed after the closing brace.
std::string file_text(const Json& value);

// Shortest text that reads back to the same double, with ".0" when it would look
// whole, and exponent form below 1e-4 or from 1e16 on: 0.25, 70.0, 5e-05, 1e+16.
// A value JSON cannot hold comes out as JSON that reads back as near as it can:
// null for not-a-number, 1e999 and -1e999 for the infinities.
std::string format_double(double value);

// A write of write_file_owner_only that failed at `step` ("create", "write" or "replace").
struct FileWriteError : std::system_error {
  FileWriteError(int error, const char* failed_step)
      : std::system_error(error, std::generic_category(), failed_step), step(failed_step) {}
  const char* step;
};

// Puts `text` in `path` as one step: written to a new file beside it, readable and
// writable by its owner only from its creation (it may hold the wallet key), synced,
// then renamed over `path`. On failure `path` is as it was and nothing is left beside
// it. Throws FileWriteError.
void write_file_owner_only(const std::string& path, std::string_view text);

}  // namespace krv::config
