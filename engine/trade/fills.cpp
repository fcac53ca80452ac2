#include "engine/trade/fills.h"

#include <cmath>

#include "engine/base/log.h"
#include "engine/solana/keypair.h"
#include "engine/solana/rpc_client.h"
#include "engine/trade/engine.h"
#include "engine/trade/failures.h"
#include "engine/trade/wallet.h"

namespace krv {

namespace asio = boost::asio;

std::int64_t to_lamports(double sol) { return std::llround(sol * 1e9); }
double to_sol(std::int64_t lamports) { return static_cast<double>(lamports) / 1e9; }

namespace {

// The confirmed transaction, or nothing after a warning naming the signature.
asio::awaitable<std::optional<solana::ConfirmedTransaction>> read_transaction(Engine& e, const std::string& signature) {
  std::optional<std::optional<solana::ConfirmedTransaction>> found = co_await or_warning(
      e.log, "[CONFIRM] Could not read transaction " + signature + ": ", e.client.get_transaction(signature));
  if (found && !*found) e.log.warning("[CONFIRM] The node does not give transaction " + signature + " yet.");
  co_return found ? *found : std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<BuyFill>> read_buy_fill(Engine& e, std::string signature, std::string mint) {
  std::optional<solana::ConfirmedTransaction> tx = co_await read_transaction(e, signature);
  if (!tx) co_return std::nullopt;
  try {
    const std::string wallet = load_wallet_keypair(e.settings).public_key_base58();
    const std::int64_t change = solana::wallet_sol_change(tx->meta, tx->account_keys, wallet);
    const solana::TokenBalanceChange tokens = solana::token_balance_change(tx->meta, wallet, mint);
    BuyFill fill;
    fill.sol_spent = change < 0 ? -change : 0;
    if (tokens.after > tokens.before) fill.tokens_received = std::to_string(tokens.after - tokens.before);
    co_return fill;
  } catch (const std::exception& ex) {
    e.log.warning("[CONFIRM] Could not read the balances of " + signature + ": " + ex.what());
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::int64_t>> read_sale_proceeds(Engine& e, std::string signature) {
  std::optional<solana::ConfirmedTransaction> tx = co_await read_transaction(e, signature);
  if (!tx) co_return std::nullopt;
  try {
    const std::string wallet = load_wallet_keypair(e.settings).public_key_base58();
    const std::int64_t change = solana::wallet_sol_change(tx->meta, tx->account_keys, wallet);
    co_return change > 0 ? change : 0;
  } catch (const std::exception& ex) {
    e.log.warning("[CONFIRM] Could not read the balances of " + signature + ": " + ex.what());
  }
  co_return std::nullopt;
}

}  // namespace krv
