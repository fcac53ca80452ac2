#pragma once
// Positions: opening one after a buy, the exit monitor and the statistics line.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

namespace krv {

struct Engine;

struct Position;

// Files a held position in the book and follows its market; takes it out and stops.
void hold_position(Engine& engine, const std::string& mint, const Position& position);
void release_position(Engine& engine, const std::string& mint);
// After a partial sale of `sold` of the `held` raw tokens the position holds the rest: its
// cost, value and highest value shrink with its tokens, and its partial take profit is spent.
void keep_the_rest(Engine& engine, const std::string& mint, std::uint64_t held, std::uint64_t sold);

// Dry run: files a position for a token just bought, at its curve's price now (the
// simulated buy's price); a full book or no price leaves it untracked.
boost::asio::awaitable<void> register_position(Engine& engine, const std::string& mint);

// Live: opens the position of the confirmed buy `buy_id` (journaled, sent as
// `signature`): never refused, priced now when a price comes, else at the first
// monitor pass that finds one. What it cost and brought comes from the chain after.
boost::asio::awaitable<void> open_live_position(Engine& engine, std::string mint, std::int64_t buy_id,
                                                std::string signature);

// What the confirmed buy `signature` of position `position_id` cost and brought, read
// from the chain (retried for a while) into the journal.
boost::asio::awaitable<void> record_fill(Engine& engine, std::int64_t position_id, std::string mint,
                                         std::string signature);

// Every 8 seconds: decides the exits of positions their feeds price on what they last
// saw, prices every other position at once (Jupiter, DexScreener), starts a sale where
// the exit rules say (as its own task, one a mint), and writes the statistics line
// about once a minute. Never returns.
boost::asio::awaitable<void> monitor_positions(Engine& engine);

// One pass of the monitor, without its pause (tests drive it directly).
boost::asio::awaitable<void> check_positions_once(Engine& engine);

}  // namespace krv
