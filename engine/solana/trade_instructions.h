#pragma once
// The trade instructions of the programs a trade calls, read by their owners' published
// IDLs: the pump program (bonding curves), the pump AMM (PumpSwap) and Jupiter's
// aggregator v6. What the chain holds a trade to is written in these arguments (the
// exact amount, the most it may cost, the least it must bring), so they are what a
// transaction is judged by before it is signed, not what a simulation showed once.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "engine/solana/keypair.h"

namespace krv::solana {

// An instruction of one of these programs that is not a trade this reader knows, or
// whose data or accounts are not laid out as its IDL says. The message names the
// program and the instruction (its IDL name, or its discriminator when unknown).
class UnreadableTradeInstruction : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

enum class TradeDirection { Buy, Sell };

// A buy or a sale on a pump bonding curve, or in a pump AMM pool.
struct CurveTrade {
  std::string program;  // "pump" or "pump AMM"
  std::string name;     // the IDL's name: "buy", "buy_exact_sol_in", "sell", "buy_v2",
                        // "buy_exact_quote_in_v2", "sell_v2"; the AMM's "buy",
                        // "buy_exact_quote_in", "sell"
  TradeDirection direction = TradeDirection::Buy;
  // A buy either takes exact tokens for at most `quote` (buy, buy_v2, the AMM's buy), or
  // spends exactly `quote` for at least `tokens` (buy_exact_sol_in,
  // buy_exact_quote_in_v2, the AMM's buy_exact_quote_in). A sale sells exactly `tokens`
  // for at least `quote`.
  bool exact_quote_in = false;
  std::uint64_t tokens = 0;  // raw units of the token
  std::uint64_t quote = 0;   // raw units of the quote: lamports for SOL
  std::optional<bool> track_volume;  // the buy forms that carry it, when present
  // The accounts by their IDL roles.
  PublicKey mint{};                          // the token (the base mint)
  std::optional<PublicKey> quote_mint;       // named by the v2 and AMM forms; the legacy forms trade SOL
  PublicKey user{};                          // the signer that trades
  PublicKey user_token_account{};            // its account of the token
  std::optional<PublicKey> user_quote_account;  // v2 and AMM: its account of the quote
};

// A Jupiter swap along a route plan, exact in.
struct JupiterRoute {
  std::string name;  // the IDL's: "route", "shared_accounts_route", "route_v2", "shared_accounts_route_v2"
  std::uint64_t in_amount = 0;
  std::uint64_t quoted_out_amount = 0;
  std::uint16_t slippage_bps = 0;
  std::uint16_t platform_fee_bps = 0;
  std::uint16_t positive_slippage_bps = 0;  // v2 forms: the share of an output above the quote taken as a fee
  std::size_t steps = 0;  // the route plan's steps
  PublicKey user_transfer_authority{};
  PublicKey source_token_account{};       // the user's account the input leaves
  PublicKey destination_token_account{};  // the user's account the output reaches
  std::optional<PublicKey> source_mint;   // named by the shared-accounts and v2 forms
  PublicKey destination_mint{};
};

using TradeInstruction = std::variant<CurveTrade, JupiterRoute>;

// Whether `program` is one whose instructions this reader reads.
bool is_trading_program(const PublicKey& program);

// Reads one instruction of the pump program, the pump AMM or Jupiter: its data, and the
// keys of the accounts it names, in order. Throws UnreadableTradeInstruction for an
// instruction of these programs that is no trade (a create, a claim, an exact-out route),
// an unknown discriminator, data of another length than the IDL's, a route plan that does
// not read to its end, or too few accounts; std::invalid_argument for another program.
TradeInstruction read_trade_instruction(const PublicKey& program, std::span<const std::uint8_t> data,
                                        std::span<const PublicKey> accounts);

// The data of a sale on a pump curve or in a pump AMM pool (sell, sell_v2, the AMM's
// sell) with the least it must bring set to `least_quote_out`; every other byte as it
// was. Throws UnreadableTradeInstruction for data that is no such sale.
std::vector<std::uint8_t> sale_with_floor(const PublicKey& program, std::span<const std::uint8_t> data,
                                          std::uint64_t least_quote_out);

}  // namespace krv::solana
