#pragma once
// Buying a token that passed the filters: simulated in dry run, signed locally in live mode.

#include <boost/asio/awaitable.hpp>
#include <string>

namespace krv {

struct Engine;
struct TokenRisk;

// Gates, the buy, its counter, the hourly record and the position. Buys run one at a time.
boost::asio::awaitable<void> execute_buy(Engine& engine, std::string mint, TokenRisk risk);  // by value: it may be spawned

}  // namespace krv
