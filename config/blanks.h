#pragma once
// The blanks around a value that both programs ignore.

#include <string_view>

namespace krv::config {

inline constexpr std::string_view kBlanks = " \t\r\n";

inline std::string_view trim_blanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace krv::config
