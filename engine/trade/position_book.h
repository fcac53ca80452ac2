#pragma once
// The book of open positions by mint, walked in filing order.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace krv {

struct Position {
  std::optional<double> entry_price;  // live, none until the first price after the buy
  double amount = 0;                  // SOL
  double created_at = 0;              // seconds since the epoch
  std::int64_t journal_id = 0;        // its row in the journal; 0 when it has none
  double priced_at = 0;               // the last time either price service gave a price
  bool told_unpriced = false;         // its minute without a price has been reported
  std::optional<double> last_price = std::nullopt;  // the latest price either service gave; none before the first
};

class PositionBook {
 public:
  using Entry = std::pair<std::string, Position>;

  // Files `position`; a mint already in the book keeps its place.
  void put(const std::string& mint, const Position& position);
  std::optional<Position> find(const std::string& mint) const;
  // The record itself, to change in place; null when the mint is not in the book.
  Position* get(const std::string& mint);
  bool erase(const std::string& mint);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // A copy, so that a pass over it is not disturbed by changes meanwhile.
  std::vector<Entry> snapshot() const { return entries_; }

 private:
  std::vector<Entry> entries_;  // the cap keeps this small
};

}  // namespace krv
