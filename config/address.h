#pragma once
// The form in which an address from the settings is shown: an RPC address may
// carry an API key in its user part, path or query, so only these parts appear.

#include <optional>
#include <string>
#include <string_view>

namespace krv::config {

// "scheme://host[:port]" as written, for an absolute address (RFC 3986) with a
// non-empty host; nothing for any other text. Each program words the nothing.
std::optional<std::string> shown_address(std::string_view text);

}  // namespace krv::config
