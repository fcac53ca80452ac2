#pragma once
// The second landing route: with `jito_url` and `jito_tip_sol` set, each trade
// transaction tips a block engine (a System transfer from the wallet to one of its
// published tip accounts) and goes to it beside our node. The tip is SOL that leaves the
// wallet in the trade's transaction: the check before signing holds it within the fee
// allowance with the network fee, and the fills read it in the wallet's balance change,
// so the books count it. The node's send and following are as without the route: the
// block engine's answer never decides a trade.
//
// A sale uses the same three steps as the buy (buy.cpp):
//   const std::optional<Tip> tip = trade_tip(e);
//   - through the trade service: tx = with_tip(tx, wallet, *tip) after its floor is written,
//     before the check; through Jupiter: e.jupiter.swap(quote, owner, fee, tip->lamports),
//     which comes back with the transfer in it;
//   - check.tip_lamports = tip ? tip->lamports : 0 (tip_lamports_of(tip));
//   - once signed and journaled, send_beside(e, out.wire) next to send_signed.
// The tip also counts beside the priority fee in the fee allowance (SaleTerms::tip).

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/solana/keypair.h"
#include "engine/trade/sale_plan.h"  // route_tip_lamports

namespace krv {

struct Engine;
namespace solana {
class Transaction;
}

struct Tip {
  solana::PublicKey account{};  // one of the published tip accounts
  std::uint64_t lamports = 0;
};

// The tip a trade transaction carries now: `jito_tip_sol` to a published tip account
// picked at random (the block engine asks so, to spread the load); nothing when off.
std::optional<Tip> trade_tip(const Engine& e);

// What a check allows as the tip: its lamports, 0 without one.
inline std::uint64_t tip_lamports_of(const std::optional<Tip>& tip) { return tip ? tip->lamports : 0; }

// The trade service's transaction with the wallet's transfer of the tip added after its
// instructions; every other instruction keeps its accounts. Throws
// solana::TransactionError when the message cannot carry it.
solana::Transaction with_tip(const solana::Transaction& tx, const solana::PublicKey& wallet, const Tip& tip);

// Hands the signed `wire` to the block engine as a task of its own: its failure is one
// warning record, never the trade's. Does nothing when the route is off.
void send_beside(Engine& e, std::vector<std::uint8_t> wire);

}  // namespace krv
