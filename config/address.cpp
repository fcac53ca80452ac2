#include "config/address.h"

#include <algorithm>

namespace krv::config {
namespace {

constexpr std::string_view kUnreserved = "-._~";
constexpr std::string_view kSubDelims = "!$&'()*+,;=";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || kUnreserved.find(c) != std::string_view::npos; }
bool is_sub_delim(char c) { return kSubDelims.find(c) != std::string_view::npos; }

// Every character is unreserved, a sub-delimiter, one of `extra`, or part of a %XX escape.
bool is_encoded(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A letter, then letters, digits, '+', '-' or '.'.
bool is_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

bool is_ipv4(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    while (n < text.size() && is_digit(text[n])) ++n;
    if (n == 0 || n > 3 || (n > 1 && text[0] == '0') || std::stoi(std::string(text.substr(0, n))) > 255) return false;
    ++parts;
    text.remove_prefix(n);
    if (text.empty()) return parts == 4;
    if (text[0] != '.' || parts == 4) return false;
    text.remove_prefix(1);
  }
}

// 1 to 4 hex digits each, the last pair of groups may be an IPv4 address, and
// "::" at most once for one or more zero groups.
bool is_ipv6(std::string_view text) {
  const std::size_t gap = text.find("::");
  const bool has_gap = gap != std::string_view::npos;
  if (has_gap && text.find("::", gap + 1) != std::string_view::npos) return false;
  int groups = 0;
  const auto count_side = [&](std::string_view side, bool last_side) {
    if (side.empty()) return true;
    while (true) {
      const std::size_t colon = side.find(':');
      const std::string_view group = side.substr(0, colon);
      if (colon == std::string_view::npos && last_side && group.find('.') != std::string_view::npos) {
        if (!is_ipv4(group)) return false;
        groups += 2;
        return true;
      }
      if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), is_hex)) return false;
      ++groups;
      if (colon == std::string_view::npos) return true;
      side.remove_prefix(colon + 1);
    }
  };
  if (has_gap) {
    if (!count_side(text.substr(0, gap), false) || !count_side(text.substr(gap + 2), true)) return false;
    return groups <= 7;
  }
  return count_side(text, true) && groups == 8;
}

// "v" 1*HEX "." 1*(unreserved / sub-delims / ":")
bool is_ip_future(std::string_view text) {
  if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) return false;
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == text.size()) return false;
  const std::string_view version = text.substr(1, dot - 1);
  const std::string_view rest = text.substr(dot + 1);
  return std::all_of(version.begin(), version.end(), is_hex) &&
         std::all_of(rest.begin(), rest.end(), [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; });
}

}  // namespace

std::optional<std::string> shown_address(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !is_scheme(text.substr(0, colon))) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;  // no host at all
  rest.remove_prefix(2);

  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail = rest.substr(authority_end);

  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
    if (!is_encoded(authority.substr(0, at), ":")) return std::nullopt;
    authority.remove_prefix(at + 1);
  }

  std::string_view host;
  std::string_view after_host;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view literal = authority.substr(1, close - 1);
    if (!is_ipv6(literal) && !is_ip_future(literal)) return std::nullopt;
    host = authority.substr(0, close + 1);
    after_host = authority.substr(close + 1);
  } else {
    const std::size_t port_colon = std::min(authority.find(':'), authority.size());
    host = authority.substr(0, port_colon);
    after_host = authority.substr(port_colon);
    if (host.empty() || !is_encoded(host, "")) return std::nullopt;
  }
  if (!after_host.empty()) {
    if (after_host[0] != ':') return std::nullopt;
    const std::string_view port = after_host.substr(1);
    if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
  }

  // The parts left out must still be well-formed: path, then "?" query, then "#" fragment.
  const std::size_t fragment_at = std::min(tail.find('#'), tail.size());
  const std::size_t query_at = std::min(tail.find('?'), fragment_at);
  const std::string_view path = tail.substr(0, query_at);
  const std::string_view query = tail.substr(query_at, fragment_at - query_at);  // with its "?"
  const std::string_view fragment = tail.substr(std::min(fragment_at + 1, tail.size()));
  if (!is_encoded(path, ":@/") || !is_encoded(query, ":@/?") || !is_encoded(fragment, ":@/?")) return std::nullopt;

  return std::string(scheme) + "://" + std::string(host) + std::string(after_host);
}

}  // namespace krv::config
