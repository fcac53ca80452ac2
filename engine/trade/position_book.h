#pragma once
// The book of open positions by mint, walked in filing order.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/solana/bonding_curve.h"

namespace krv {

// Prices are SOL a whole token (records show them in USD); values and amounts SOL.
struct Position {
  std::optional<double> entry_price;  // none until the first price after the buy
  double amount = 0;                  // SOL spent on what is held
  double created_at = 0;              // seconds since the epoch
  std::int64_t journal_id = 0;        // its row in the journal; 0 when it has none
  double priced_at = 0;               // the last time a price came, from a feed or a pass
  std::optional<double> last_price;   // the price then
  bool told_unpriced = false;         // its minute without a price has been reported
  std::string told_unusable_price;    // the unusable price last reported, until a usable one comes
  std::optional<std::uint64_t> tokens;  // raw units held; none until the chain says
  std::optional<double> value;          // what selling them would bring now
  double peak_value = 0;                // the highest value since the buy
  double feed_at = 0;                   // the last update from a feed (its curve or its trades)
  bool off_curve = false;               // its curve completed, or it migrated: priced by the passes
  std::optional<solana::BondingCurve> curve;  // its curve as the chain last showed it
  std::uint64_t price_slot = 0;         // the slot of the newest state that priced it; 0: none had one
  double slot_priced_at = 0;            // when that state came
  bool told_unsound_price = false;      // a price that cannot be true has been reported
  bool partial_taken = false;
  bool creator_sold = false;
  std::string creator;                  // its creator's address, when known
  std::string buy_signature;            // its live buy's; empty in dry run and for an adopted holding
  // What the journal holds of its exits' state, so that a restart finds it again: the peak
  // is written again only once it rose past this by more than a small step.
  double journaled_peak = 0;
  bool journaled_creator_sold = false;
  bool journaled_off_curve = false;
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
