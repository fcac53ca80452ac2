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

// What the node says of a mint's freeze authority.
struct MintFreezeAuthority {
  bool account_found = false;            // false: the node has no such account (yet)
  std::optional<std::string> authority;  // set when the mint names one
};

// The mint account read at commitment confirmed: a mint younger than some 13 s is not
// finalized yet, and a read at finalized would not find it. Throws for text that is not
// an address and for account data that cannot be read.
boost::asio::awaitable<MintFreezeAuthority> read_freeze_authority(solana::RpcClient& client, const std::string& mint);

// The account's freeze authority as text, or nothing. Throws for account data
// whose parsed part is not a mapping.
std::optional<std::string> freeze_authority_of(const nlohmann::json& account);

}  // namespace krv
