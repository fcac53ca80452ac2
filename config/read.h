#pragma once
// Reading config.json's bytes. Each program words the problems its own way.

#include <string>
#include <string_view>

#include "config/json.h"

namespace krv::config {

// The first rule the bytes break, in this order.
enum class Problem {
  None,
  Empty,          // no bytes at all
  ByteOrderMark,  // UTF-8 with a BOM, which the parser would skip silently
  NotUtf8,        // not valid UTF-8 (and so not valid JSON either)
  NotJson,        // not one JSON document
  NotObject,      // valid JSON whose top level is not an object
  DuplicateKey,   // an object names a key twice; the parser would keep the last silently
};

struct ReadResult {
  Problem problem = Problem::None;
  // The parsed document; set for None and NotObject.
  Json value;
  // For NotUtf8 and NotJson: the parser's message with the place and the cause,
  // but never the text it stopped in (in a mistyped private_key, that is the key).
  std::string parse_error;
  // For DuplicateKey: the first key seen twice, with its parents ("endpoints.pump_ws").
  std::string duplicate_key;
};

ReadResult read_bytes(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points beyond U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace krv::config
