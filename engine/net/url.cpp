/*
 * Splits addresses into the parts the network clients need and encodes text for queries and forms.
 * parse_url() fills a Url whose port and target are always set, so its users need no defaults of
 * their own; it throws std::invalid_argument for what it cannot accept.
 */
#include "engine/net/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <stdexcept>

#include "config/address.h"

namespace krv::net {

namespace {
std::uint16_t default_port(const std::string& scheme) {
  return (scheme == "https" || scheme == "wss") ? 443 : 80;
}
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

std::string Url::origin() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + ":" + std::to_string(port);
}

Url parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw std::invalid_argument("not a valid address");
  boost::urls::url_view u = *parsed;
  Url out;
  out.scheme = lower(std::string(u.scheme()));
  if (out.scheme != "http" && out.scheme != "https" && out.scheme != "ws" && out.scheme != "wss")
    throw std::invalid_argument("unsupported scheme '" + out.scheme + "'");
  out.host = std::string(u.encoded_host_address());
  // The host is stored without IPv6 brackets, the form in which name look-up and address parsing
  // take it.
  if (out.host.size() > 2 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  if (out.host.empty()) throw std::invalid_argument("address without host");
  if (u.has_port()) {
    auto port = u.port_number();
    // port_number() also gives 0 for an empty port or one above 65535.
    if (port == 0) throw std::invalid_argument("invalid port");
    out.port = port;
  } else {
    out.port = default_port(out.scheme);
  }
  out.target = std::string(u.encoded_path());
  if (out.target.empty()) out.target = "/";
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  return out;
}

std::string shown_address(std::string_view text) {
  return config::shown_address(text).value_or(std::string());
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes above 127 index the digits correctly: 0xE9 gives 14 and 9, hence
  // "%E9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // The "=" is added even for empty names and values, so out is empty only before the first
    // field.
    if (!out.empty()) out += '&';
    out += percent_encode(name);
    out += '=';
    out += percent_encode(value);
  }
  return out;
}

}  // namespace krv::net
