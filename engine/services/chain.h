#pragma once
// Reads of the chain through the RPC node: the wallet's balance and a mint's
// freeze authority. Failures are the RPC client's typed errors and ServiceError.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace krv {

namespace solana {
class RpcClient;
}

// The balance of `address` in SOL; nothing when the node's answer carries no value.
boost::asio::awaitable<std::optional<double>> read_sol_balance(solana::RpcClient& client, const std::string& address);

// The freeze authority named by the mint account, or nothing. Throws for text that
// is not an address and for account data that cannot be read.
boost::asio::awaitable<std::optional<std::string>> read_freeze_authority(solana::RpcClient& client,
                                                                         const std::string& mint);

// The account's freeze authority as text, or nothing. Throws for account data
// whose parsed part is not a mapping.
std::optional<std::string> freeze_authority_of(const nlohmann::json& account);

}  // namespace krv
