#include "engine/trade/wallet.h"

#include "engine/base/settings.h"
#include "engine/services/chain.h"
#include "engine/solana/keypair.h"
#include "engine/trade/engine.h"
#include "engine/trade/failures.h"

namespace krv {

namespace asio = boost::asio;

namespace {

// The secret is dropped before any wait: only the address is needed.
asio::awaitable<std::optional<double>> read_wallet_balance(Engine& e) {
  const std::string address = load_wallet_keypair(e.settings).public_key_base58();
  co_return co_await read_sol_balance(e.client, address);
}

}  // namespace

solana::Keypair load_wallet_keypair(const Settings& settings) {
  // Tries the 64-byte base58 secret, then the decoded bytes as a key pair or a
  // seed (and solana-keygen's JSON list); its errors never show the key.
  return solana::load_keypair_text(settings.PRIVATE_KEY_STR);
}

asio::awaitable<std::optional<double>> get_wallet_sol_balance(Engine& e) {
  if (e.settings.PRIVATE_KEY_STR.empty()) co_return std::nullopt;
  auto balance = co_await or_warning(e.log, "[WALLET] Failed to fetch balance: ", read_wallet_balance(e));
  co_return balance ? *balance : std::nullopt;
}

}  // namespace krv
