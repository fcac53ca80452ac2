#pragma once
// Wallet and chain access: the shared RPC client, the wallet key pair, the balance
// at start-up and the freeze-authority test.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

namespace krv {

struct Engine;
namespace solana {
class RpcClient;
class Keypair;
}  // namespace solana

// The shared client, created on first need for `rpc`, else for the default address.
solana::RpcClient& ensure_rpc_client(Engine& engine);

// The listener's creation at its start: the shared client for `rpc` when it
// is absent and `rpc` is set; never for the default address.
void create_configured_rpc_client(Engine& engine);

// The wallet key pair from the `private_key` setting. Throws std::invalid_argument
// with a message that never shows the key.
solana::Keypair load_wallet_keypair(const Engine& engine);

// The wallet's balance in SOL, or nothing (with a warning on failure).
boost::asio::awaitable<std::optional<double>> get_wallet_sol_balance(Engine& engine);

// True when the mint account names a freeze authority; false otherwise and on failure.
boost::asio::awaitable<bool> check_freeze_authority(Engine& engine, const std::string& mint);

}  // namespace krv
