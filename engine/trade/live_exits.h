#pragma once
// Exits decided where a price arrives: each update of a held token's bonding curve or
// each of its trades on the stream prices the position and decides its exit at once,
// in the same task, with no network call between the update and the decision. The
// price passes every 8 s decide on the same rules for what no feed prices.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/trade/exit_rules.h"

namespace krv {

struct Engine;
struct Position;
namespace solana {
struct BondingCurve;
}

// A trade of a held token, as the stream tells it (whole tokens and whole SOL).
struct TradeMessage {
  std::string signature;
  std::string mint;
  std::string trader;
  bool sell = false;
  double v_tokens = 0;  // the curve's virtual reserves after the trade
  double v_sol = 0;
};

// The position as the rules see it at `now`.
PositionMark mark_of(const Position& position, double now);

// A new state of `mint`'s curve, from the node, seen at `slot` (0: unknown). A state
// older than the one that priced the position last is passed over.
void on_curve_update(Engine& engine, const std::string& mint, const solana::BondingCurve& curve,
                     std::uint64_t slot = 0);
// A read of `mint`'s curve by a price pass, at `slot`: priced and decided as an update
// is, without counting as its feed. False when the curve no longer prices it.
bool on_curve_read(Engine& engine, const std::string& mint, const solana::BondingCurve& curve, std::uint64_t slot);
// A trade on the stream; one seen before (by its signature) is passed over.
void on_trade(Engine& engine, const TradeMessage& trade);
// The token left its curve: the passes price it from now on.
void on_migration(Engine& engine, const std::string& mint);

// Notes `price` and the holding's `value` (when not given: the holding at that price) for a held mint and decides its exit at once: a sale starts as a task
// of its own (a dry-run sale runs to its end at once). Nothing when the mint is not held;
// a position being sold is priced, and its sale decides the rest.
void price_and_decide(Engine& engine, const std::string& mint, double price, double now,
                      std::optional<double> value = std::nullopt);

// Decides on what the position last saw (the time limit needs no new price); a position
// without an entry yet is decided too (its time, its trailing stop, its creator).
void decide(Engine& engine, const std::string& mint, double now);

// The first price found for a position bought without an entry becomes its entry (journaled).
void set_missing_entry(Engine& engine, const std::string& mint, Position& position, double price);

// Journals what the position's exits have seen when it moved past what the journal holds:
// its peak once it rose more than kPeakStep over the peak written, a flag once it is set.
// A restart loses at most that step of the peak; a feed's updates cost a write only so.
inline constexpr double kPeakStep = 0.01;
void journal_exit_marks(Engine& engine, Position& position);
// The same marks for the pass's one commit, noted as written.
struct ExitMarks;
ExitMarks exit_marks_of(Position& position);

}  // namespace krv
