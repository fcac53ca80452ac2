#pragma once
// Selling a position at its exit: reported in dry run; live, on the token's bonding curve
// through the trade service (sell_route auto) or through Jupiter, and the RPC node.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

namespace krv {

struct Engine;

// reason is the exit's ("TP", "SL", "TRAIL", "TIME", "PARTIAL", "CREATOR") or
// "MANUAL"; price (SOL a token) the one that triggered the exit (for MANUAL the last one
// known). `fraction` below 1 sells that share of the holding and keeps the position
// open with the rest. Never throws.
boost::asio::awaitable<void> execute_sell(Engine& engine, const std::string& mint, const std::string& reason,
                                          double price, double fraction = 1.0);

enum class SaleStart { Started, NotHeld, UnderWay };

// Starts the sale of a held position as a task of its own, one a mint (the `selling`
// set): the caller goes on at once. Counts nothing.
SaleStart start_sale_task(Engine& engine, const std::string& mint, const std::string& reason, double price,
                          double fraction = 1.0);

}  // namespace krv
