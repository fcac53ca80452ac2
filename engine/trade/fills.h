#pragma once
// What a confirmed trade moved, read from its transaction's balances on chain.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace krv {

struct Engine;

// SOL as the journal keeps it.
std::int64_t to_lamports(double sol);
double to_sol(std::int64_t lamports);

struct BuyFill {
  std::int64_t sol_spent = 0;                  // lamports, the fee included
  std::optional<std::string> tokens_received;  // raw amount
};

// The wallet's side of a confirmed buy; nothing (with a warning) when the node
// does not give the transaction.
boost::asio::awaitable<std::optional<BuyFill>> read_buy_fill(Engine& engine, std::string signature, std::string mint);

// The SOL a confirmed sale brought the wallet, net of the fee; nothing (with a
// warning) when the node does not give the transaction.
boost::asio::awaitable<std::optional<std::int64_t>> read_sale_proceeds(Engine& engine, std::string signature);

}  // namespace krv
