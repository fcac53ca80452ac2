#pragma once
// The last look before the wallet signs what a service built: the node simulates the
// transaction, and the wallet's balances before and after it must fit what was asked.
// A buy may cost at most its amount plus the fee allowance and must bring tokens; a
// sale must bring at least the quote's minimum, less the fee allowance. A transaction
// that does not fit is never signed: the check throws SigningRefused.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace krv {

struct Engine;
namespace solana {
class Transaction;
}

struct SigningRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The wallet's lamports and its raw balance of the mint, before the transaction and
// as the simulation leaves them.
struct SimulatedChange {
  std::uint64_t lamports_before = 0;
  std::uint64_t lamports_after = 0;
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;
};

// The rules, on plain numbers: why the transaction must not be signed, or nothing.
std::optional<std::string> buy_refusal(const SimulatedChange& change, std::uint64_t buy_lamports,
                                       std::uint64_t allowance_lamports);
std::optional<std::string> sale_refusal(const SimulatedChange& change, std::uint64_t min_out_lamports,
                                        std::uint64_t allowance_lamports);
// The refusal of a simulation that reports an error: the error, and the last log
// lines when they are short.
std::string simulation_refusal(const nlohmann::json& err, const std::vector<std::string>& logs);

// An amount of SOL (as settings hold it) in lamports, to the nearest one.
std::uint64_t lamports_of(double sol);

// The key of `tx` that is the wallet's associated token account for `mint`, under the
// Token program or Token-2022; nothing when the transaction names neither.
std::optional<std::string> named_token_account(const solana::Transaction& tx, const std::string& wallet,
                                               const std::string& mint);

// Simulate `tx` against the node (`e.client`) and apply the buy's rule (BUY_AMOUNT and
// FEE_ALLOWANCE from the settings). Throws SigningRefused, also when the check cannot
// be made; a cancellation passes through.
boost::asio::awaitable<void> check_buy_by_simulation(Engine& e, const solana::Transaction& tx,
                                                     const std::string& wallet, const std::string& mint);
// The same for a sale whose quote promised at least `min_out_lamports`.
boost::asio::awaitable<void> check_sale_by_simulation(Engine& e, const solana::Transaction& tx,
                                                      const std::string& wallet, const std::string& mint,
                                                      std::uint64_t min_out_lamports);

}  // namespace krv
