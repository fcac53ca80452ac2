#include "engine/trade/wallet.h"

#include <cmath>

#include "engine/base/settings.h"
#include "engine/services/chain.h"
#include "engine/solana/keypair.h"
#include "engine/text/format.h"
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

// To the lamport, so that a sum reads as the user would write it: 0.105, not 0.10500000000000001.
std::string sol_text(double sol) { return text::repr_double(std::round(sol * 1e9) / 1e9); }

}  // namespace

double one_buy_cost(const Settings& s) { return s.BUY_AMOUNT + s.FEE_ALLOWANCE; }

std::optional<std::string> balance_shortfall(const Settings& s, double balance) {
  const double one_buy = one_buy_cost(s);
  if (balance >= one_buy) return std::nullopt;
  return "[WALLET] The balance of " + sol_text(balance) + " SOL is below one buy: buy_amount_sol " +
         sol_text(s.BUY_AMOUNT) + " + fee_allowance_sol " + sol_text(s.FEE_ALLOWANCE) + " = " + sol_text(one_buy) +
         " SOL; no buy will be made until the wallet is topped up";
}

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
