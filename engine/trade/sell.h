#pragma once
// Selling a position at its exit: reported in dry run, through Jupiter and the RPC node live.

#include <boost/asio/awaitable.hpp>
#include <string>

namespace krv {

struct Engine;

// reason is "TP", "SL" or "MANUAL"; price is the one that triggered the exit (for
// MANUAL the last one known). Never throws.
boost::asio::awaitable<void> execute_sell(Engine& engine, const std::string& mint, const std::string& reason,
                                          double price);

enum class SaleStart { Started, NotHeld, UnderWay };

// Starts the sale of a held position as a task of its own, one a mint (the `selling`
// set): the caller goes on at once. Counts nothing.
SaleStart start_sale_task(Engine& engine, const std::string& mint, const std::string& reason, double price);

}  // namespace krv
