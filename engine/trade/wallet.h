#pragma once
// The wallet: its key pair from the settings and its balance.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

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

// The most one buy can take from the wallet, in SOL: its amount and the fee allowance.
double one_buy_cost(const Settings& settings);

// The warning of a live start whose wallet holds less than one_buy_cost, with the
// figures to the lamport; nothing when it holds enough.
std::optional<std::string> balance_shortfall(const Settings& settings, double balance);

// The wallet's balance in SOL, or nothing (with a warning on failure).
boost::asio::awaitable<std::optional<double>> get_wallet_sol_balance(Engine& engine);

}  // namespace krv
