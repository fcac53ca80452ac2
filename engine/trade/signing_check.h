#pragma once
// The last look before the wallet signs what a service built. The transaction may
// only call what a trade needs (transaction_policy.h), pay the network (and a block
// engine's tip, landing.h) no more than the fee allowance, and be held by its own limits within what the user allowed
// (trade_bounds.h); then the node simulates it, and the wallet and every token
// account of the wallet the transaction could change must come out as the trade says:
// the wallet still a plain system account, every other token account as it was, the
// traded one moving the traded way, a buy costing at most its bound and bringing at
// least its least tokens, a sale bringing at least its floor, the wallet's wrapped SOL
// counted as SOL. A transaction that does not fit is never signed: the check throws
// SigningRefused, also when the check itself cannot be made.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/solana/rpc_client.h"
#include "engine/trade/trade_bounds.h"

namespace krv {

struct Engine;
struct QuoteTerms;
namespace solana {
class Transaction;
}

struct SigningRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the check saw, for what follows the signature.
struct CheckedTransaction {
  // The node's block height (confirmed) when the transaction was in hand: its blockhash
  // cannot be valid past this height plus a blockhash's life.
  std::uint64_t block_height = 0;
};

// The wallet's lamports, the wrapped SOL it holds (which counts as SOL) and the traded
// token account's raw amount, before the transaction and as the simulation leaves them.
struct SimulatedChange {
  std::uint64_t lamports_before = 0;
  std::uint64_t lamports_after = 0;
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;
  std::uint64_t wrapped_before = 0;
  std::uint64_t wrapped_after = 0;
};

// The rules, on plain values: why the transaction must not be signed, or nothing. A
// buy needs a wallet that holds its amount and the fee allowance, may take at most its
// bound, the service's fee and the allowance, and must bring its least tokens; a sale
// takes at most the tokens asked and brings its floor, less the fees it may pay.
// The fee allowance holds the network fee and a block engine's tip together.
std::optional<std::string> fee_refusal(std::uint64_t network_fee, std::uint64_t allowance_lamports,
                                       std::uint64_t tip = 0);
std::optional<std::string> buy_refusal(const SimulatedChange& change, const TradeCheck& check);
std::optional<std::string> sale_refusal(const SimulatedChange& change, const TradeCheck& check);
// The wallet as the simulation leaves it (jsonParsed): still owned by the system
// program, with no data.
std::optional<std::string> wallet_account_refusal(const nlohmann::json& account);
// `before`: the wallet's token accounts the transaction names as writable, read before
// it; `after`: each one's state as the simulation leaves it (nothing: closed). Each must
// keep its mint, owner, delegate, close authority and amount, except the traded
// account's amount, which may only rise (a buy) or fall (a sale), and wrapped SOL's,
// which counts as SOL. An account may be closed only when it held nothing: closing one
// that held wrapped SOL would unwrap the wallet's own SOL into the trade's proceeds.
std::optional<std::string> token_accounts_refusal(const std::vector<solana::OwnedTokenAccount>& before,
                                                  const std::map<std::string, std::optional<solana::TokenAccountState>>& after,
                                                  const std::string& traded_account, TradeSide side);
// The refusal of a simulation that reports an error: the error, and the last log
// lines when they are short.
std::string simulation_refusal(const nlohmann::json& err, const std::vector<std::string>& logs);

// A sale's quote must be the one asked for: `input_mint` sold for `output_mint`,
// exactly `amount` raw units, at `slippage_bps`, exact in. Gives the floor the sale is
// held to: the quote's outAmount less that slippage, computed here; throws
// SigningRefused when the quote is another one, gives no amount out, or holds the swap
// to less than the floor on chain.
std::uint64_t sale_floor(const QuoteTerms& quote, const std::string& input_mint, const std::string& output_mint,
                         std::uint64_t amount, std::int64_t slippage_bps);


// The key of `tx` that is the wallet's associated token account for `mint`, under the
// Token program or Token-2022; nothing when the transaction names neither.
std::optional<std::string> named_token_account(const solana::Transaction& tx, const std::string& wallet,
                                               const std::string& mint);

// The whole check against the node (`e.client`). Throws SigningRefused; a cancellation
// passes through.
boost::asio::awaitable<CheckedTransaction> check_before_signing(Engine& e, const solana::Transaction& tx,
                                                                TradeCheck check);

}  // namespace krv
