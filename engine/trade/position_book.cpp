#include "engine/trade/position_book.h"

#include <algorithm>

namespace krv {

void PositionBook::put(const std::string& mint, const Position& position) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == mint; });
  if (it != entries_.end())
    it->second = position;
  else
    entries_.emplace_back(mint, position);
}

std::optional<Position> PositionBook::find(const std::string& mint) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == mint; });
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

Position* PositionBook::get(const std::string& mint) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == mint; });
  return it == entries_.end() ? nullptr : &it->second;
}

bool PositionBook::erase(const std::string& mint) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == mint; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

}  // namespace krv
