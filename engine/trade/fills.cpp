#include "engine/trade/fills.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>

#include "engine/base/log.h"
#include "engine/base/tasks.h"
#include "engine/solana/keypair.h"
#include "engine/solana/programs.h"
#include "engine/solana/rpc_client.h"
#include "engine/trade/engine.h"
#include "engine/trade/wallet.h"

namespace krv {

namespace asio = boost::asio;

std::int64_t to_lamports(double sol) { return std::llround(sol * 1e9); }
double to_sol(std::int64_t lamports) { return static_cast<double>(lamports) / 1e9; }

namespace {

// 0.5 s doubling to 8 s: about a minute in all before the read gives up.
constexpr int kReadTries = 11;
constexpr auto kFirstPause = std::chrono::milliseconds(500);
constexpr auto kLongestPause = std::chrono::seconds(8);

std::optional<std::int64_t> fee_of(const solana::ConfirmedTransaction& tx) {
  const std::optional<std::uint64_t> fee = tx.fee();
  if (!fee) return std::nullopt;
  return static_cast<std::int64_t>(*fee);
}

// The transaction at confirmed, asked again until the node gives it; nothing after a
// record naming the signature when it never does.
asio::awaitable<std::optional<solana::ConfirmedTransaction>> read_transaction(Engine& e, const std::string& signature) {
  std::string last;
  auto pause = std::chrono::milliseconds(kFirstPause);
  for (int attempt = 1; attempt <= kReadTries; ++attempt) {
    try {
      if (std::optional<solana::ConfirmedTransaction> tx = co_await e.client.get_transaction(signature)) co_return tx;
      last = "the node does not give it yet";
    } catch (const std::exception& ex) {
      if (is_cancellation(ex)) throw;
      last = ex.what();
    }
    if (attempt == kReadTries) break;
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
  }
  e.log.warning("[CONFIRM] Gave up reading transaction " + signature + " after " + std::to_string(kReadTries) +
                " tries (" + last + "): its amounts stay as the journal asked them.");
  co_return std::nullopt;
}

std::string wallet_address(Engine& e) { return load_wallet_keypair(e.settings).public_key_base58(); }

// The wallet's SOL change in a transaction: its lamports and its wrapped SOL, which a
// swap may leave its proceeds in, or spend from.
std::int64_t sol_change(const solana::ConfirmedTransaction& tx, const std::string& wallet) {
  const std::int64_t lamports = solana::wallet_sol_change(tx.meta, tx.account_keys, wallet);
  const solana::TokenBalanceChange wrapped =
      solana::token_balance_change(tx.meta, wallet, std::string(solana::wrapped_sol_mint));
  return lamports + static_cast<std::int64_t>(wrapped.after) - static_cast<std::int64_t>(wrapped.before);
}

}  // namespace

asio::awaitable<std::optional<BuyFill>> read_buy_fill(Engine& e, std::string signature, std::string mint) {
  std::optional<solana::ConfirmedTransaction> tx = co_await read_transaction(e, signature);
  if (!tx) co_return std::nullopt;
  try {
    const std::string wallet = wallet_address(e);
    const std::int64_t change = sol_change(*tx, wallet);
    const solana::TokenBalanceChange tokens = solana::token_balance_change(tx->meta, wallet, mint);
    BuyFill fill;
    fill.sol_spent = change < 0 ? -change : 0;
    fill.rent = static_cast<std::int64_t>(solana::opened_account_rent(tx->meta, wallet, mint));
    if (tokens.after > tokens.before) fill.tokens_received = std::to_string(tokens.after - tokens.before);
    fill.fee = fee_of(*tx);
    co_return fill;
  } catch (const std::exception& ex) {
    e.log.warning("[CONFIRM] Could not read the balances of " + signature + ": " + ex.what());
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<SaleFill>> read_sale_fill(Engine& e, std::string signature) {
  std::optional<solana::ConfirmedTransaction> tx = co_await read_transaction(e, signature);
  if (!tx) co_return std::nullopt;
  try {
    const std::int64_t change = sol_change(*tx, wallet_address(e));
    const std::optional<std::int64_t> fee = fee_of(*tx);
    const std::int64_t brought = change + fee.value_or(0);
    co_return SaleFill{brought > 0 ? brought : 0, fee};
  } catch (const std::exception& ex) {
    e.log.warning("[CONFIRM] Could not read the balances of " + signature + ": " + ex.what());
  }
  co_return std::nullopt;
}

std::optional<SaleFill> sale_in(const solana::ConfirmedTransaction& tx, const std::string& wallet,
                                const std::string& mint) {
  if (const auto err = tx.meta.find("err"); err != tx.meta.end() && !err->is_null()) return std::nullopt;
  const solana::TokenBalanceChange tokens = solana::token_balance_change(tx.meta, wallet, mint);
  if (tokens.after >= tokens.before) return std::nullopt;
  const std::optional<std::int64_t> fee = fee_of(tx);
  const std::int64_t brought = sol_change(tx, wallet) + fee.value_or(0);
  return SaleFill{brought > 0 ? brought : 0, fee};
}

asio::awaitable<std::optional<std::int64_t>> read_fee(Engine& e, std::string signature) {
  std::optional<solana::ConfirmedTransaction> tx = co_await read_transaction(e, signature);
  co_return tx ? fee_of(*tx) : std::nullopt;
}

}  // namespace krv
