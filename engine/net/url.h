#pragma once
// Splitting service addresses into the parts a connection needs.

#include <cstdint>
#include <string>
#include <string_view>

namespace krv::net {

struct Url {
  std::string scheme;  // http, https, ws or wss (lower case)
  std::string host;    // without brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
  bool secure() const { return scheme == "https" || scheme == "wss"; }
  // scheme://host:port — never the user part, path or query.
  std::string origin() const;
};

// Throws std::invalid_argument (without echoing the address) when the text
// is not an absolute http(s)/ws(s) address.
Url parse_url(std::string_view text);

// "scheme://host[:port]" as the user wrote it, without user, path, query or
// fragment; empty when the text is not an absolute address.
std::string shown_address(std::string_view text);

// Percent-encodes everything but the unreserved characters.
std::string percent_encode(std::string_view text);

// application/x-www-form-urlencoded body from name/value pairs.
std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace krv::net
