#pragma once
// Selling a position at its exit: reported in dry run, through Jupiter and the RPC node live.

#include <boost/asio/awaitable.hpp>
#include <string>

namespace krv {

struct Engine;

// reason is "TP" or "SL"; price is the one that triggered the exit. Never throws.
boost::asio::awaitable<void> execute_sell(Engine& engine, const std::string& mint, const std::string& reason,
                                          double price);

}  // namespace krv
