#pragma once
// The wallet: its key pair from the settings and its balance.

#include <boost/asio/awaitable.hpp>
#include <optional>

namespace krv {

struct Engine;
struct Settings;
namespace solana {
class Keypair;
}

// The wallet key pair from the settings' key (private_key, or the file private_key_file
// names, read at the start). Throws std::invalid_argument with a message that never
// shows the key.
solana::Keypair load_wallet_keypair(const Settings& settings);

// The wallet's balance in SOL, or nothing (with a warning on failure).
boost::asio::awaitable<std::optional<double>> get_wallet_sol_balance(Engine& engine);

}  // namespace krv
