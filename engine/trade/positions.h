#pragma once
// Positions: registration after a buy, the exit monitor and the statistics line.

#include <boost/asio/awaitable.hpp>
#include <string>

namespace krv {

struct Engine;

// Files a position for a token just bought, priced now.
boost::asio::awaitable<void> register_position(Engine& engine, const std::string& mint);

// Every 8 seconds: prices each position, sells at take profit or stop loss, and
// writes the statistics line about once a minute. Never returns.
boost::asio::awaitable<void> monitor_positions(Engine& engine);

// One pass of the monitor, without its pause (tests drive it directly).
boost::asio::awaitable<void> check_positions_once(Engine& engine);

}  // namespace krv
