#pragma once
// What a landed trade moved, read from its transaction on chain. A node may not give a
// transaction it has just confirmed: the read is asked again with a back-off for a
// while; when it gives up, one record says so and the caller goes on with what it knows.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace krv {

struct Engine;
namespace solana {
struct ConfirmedTransaction;
}

// SOL as the journal keeps it.
std::int64_t to_lamports(double sol);
double to_sol(std::int64_t lamports);

struct BuyFill {
  std::int64_t sol_spent = 0;                  // lamports, the fees and the new token account's rent included
  std::int64_t rent = 0;                       // lamports put into the token account it opened: back at its close
  std::optional<std::string> tokens_received;  // raw amount
  std::optional<std::int64_t> fee;             // the network fee, lamports
  // What the position cost: what was spent, less the rent that comes back.
  std::int64_t cost() const { return sol_spent > rent ? sol_spent - rent : 0; }
};

struct SaleFill {
  // Lamports the sale brought before its fee (the fee is kept apart, so that a sale that
  // brought less than it cost is no gain of 0); net of it when the fee is unknown.
  std::int64_t sol_received = 0;
  std::optional<std::int64_t> fee;
};

// The wallet's side of a confirmed buy. Its wrapped SOL counts as SOL here, as in the
// check before signing.
boost::asio::awaitable<std::optional<BuyFill>> read_buy_fill(Engine& engine, std::string signature, std::string mint);

// The SOL a confirmed sale (or the close of an emptied account) brought the wallet, and its fee.
boost::asio::awaitable<std::optional<SaleFill>> read_sale_fill(Engine& engine, std::string signature);

// What `tx` brought `wallet` when it sold some of its `mint`: landed without error, the
// wallet's tokens of `mint` fewer after it; nothing otherwise. Throws std::invalid_argument
// for balances that cannot be read.
std::optional<SaleFill> sale_in(const solana::ConfirmedTransaction& tx, const std::string& wallet,
                                const std::string& mint);

// The network fee a transaction that landed with an error paid.
boost::asio::awaitable<std::optional<std::int64_t>> read_fee(Engine& engine, std::string signature);

}  // namespace krv
