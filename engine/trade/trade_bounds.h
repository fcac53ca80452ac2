#pragma once
// What a trade may do, and the limits the chain will hold a transaction to, read from
// the transaction itself: the trade instruction's own arguments (the exact amount, the
// most it may cost, the least it must bring) and the SOL the wallet pays out beside it.
// A simulation shows one instant; these limits are what the chain enforces whenever the
// transaction lands, however the market moved meanwhile. Rules on plain values.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/solana/message_accounts.h"
#include "engine/solana/transaction.h"

namespace krv {

enum class TradeSide { Buy, Sale };

// A sale through Jupiter: the quote the engine asked for and checked.
struct CheckedQuote {
  std::uint64_t in_amount = 0;
  std::uint64_t out_amount = 0;
  std::int64_t slippage_bps = 0;
};

// What the transaction must do. Amounts are lamports and raw token units; every bound
// comes from the user's settings and the engine's own reads, never from the service
// that built the transaction.
struct TradeCheck {
  TradeSide side = TradeSide::Buy;
  std::string wallet;
  std::string mint;
  std::uint64_t fee_allowance = 0;  // the network fee, and a new token account's rent
  // What the wallet may pay out beside the trade itself: the trade service's fee.
  std::uint64_t most_service_fee = 0;
  // A buy: its amount; the most it may cost on chain (the amount and its slippage); the
  // least raw tokens it must bring (what the amount buys on the curve read at the
  // decision, less the slippage).
  std::uint64_t buy_lamports = 0;
  std::uint64_t most_buy_cost = 0;
  std::uint64_t least_tokens = 0;
  // A sale: the account its tokens leave from, exactly how many it sells, and the least
  // it must bring (the floor computed here).
  std::string sold_account;
  std::uint64_t tokens_sold = 0;
  std::uint64_t min_out_lamports = 0;
  // The attempt's slippage: the service's fee may be its share of what the sale's own
  // guaranteed minimum comes to before that slippage, when that is more than the engine's
  // read made it (the price rose between the read and the build).
  std::uint64_t slippage_bps = 0;
  std::optional<CheckedQuote> quote;  // through Jupiter
  // A block engine's tip (jito_url): one System transfer from the wallet to a published
  // tip account of at most this, counted in fee_allowance with the network fee. 0: none,
  // and a transfer to a tip account is SOL paid out beside the trade like any other.
  std::uint64_t tip_lamports = 0;
};

// An amount of SOL (as settings hold it) in lamports, to the nearest one.
std::uint64_t lamports_of(double sol);
// Lamports as a refusal shows them: SOL with four decimals.
std::string sol_text(std::uint64_t lamports);
// A sum of lamports counted in 128 bits, as far as 64 bits hold it.
std::uint64_t saturated_lamports(unsigned __int128 lamports);
// The bound of a buy's cost: its amount and buy_slippage_percent, in lamports.
std::uint64_t most_buy_cost(std::uint64_t buy_lamports, double slippage_percent);
// A percentage as basis points, within 0 and 10,000.
std::uint64_t bps_of_percent(double percent);
// `amount` less `bps` basis points, rounded down.
std::uint64_t less_bps(std::uint64_t amount, std::uint64_t bps);
// The trade service's fee on `lamports` of a trade's SOL, rounded up.
std::uint64_t service_fee_on(std::uint64_t lamports);

// The lamports the transaction tips a block engine, as `check` allows tips: the transfers
// from the wallet to a published tip account when check.tip_lamports is above 0, else 0.
std::uint64_t tip_paid(const solana::Transaction& tx, std::span<const solana::MessageAccount> accounts,
                       const TradeCheck& check);

// Why the transaction's own limits exceed what `check` allows, naming the instruction
// and the limit; nothing when its one trade is held within them and it tips at most once,
// at most check.tip_lamports. `accounts`: every
// account the message names (solana::message_accounts). An instruction of a trading
// program that does not read as a trade is refused by name.
std::optional<std::string> trade_terms_refusal(const solana::Transaction& tx,
                                               std::span<const solana::MessageAccount> accounts,
                                               const TradeCheck& check);

}  // namespace krv
