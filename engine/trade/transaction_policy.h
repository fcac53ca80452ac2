#pragma once
// What a transaction a service built may ask the wallet to sign, read from its
// top-level instructions alone: only the programs a buy or a sale through these
// services needs, and of the system and token programs only the instructions that
// move the trade's own money. Anything else (an Assign of the wallet, a durable
// nonce, an approval or a transfer out of another of the wallet's accounts) refuses
// the transaction. These rules take plain values and touch no network.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/solana/keypair.h"
#include "engine/solana/message_accounts.h"
#include "engine/solana/transaction.h"

namespace krv {

struct TradeIntent {
  solana::PublicKey wallet{};
  // A sale: the wallet's token account its tokens leave from. A token transfer out of
  // any other account is refused.
  std::optional<solana::PublicKey> sold_account;
};

// Why the transaction must not be signed, naming the program or the instruction;
// nothing when every top-level instruction is one a trade needs. `accounts`: every
// account the message names (solana::message_accounts).
std::optional<std::string> instruction_refusal(const solana::Transaction& tx,
                                               std::span<const solana::MessageAccount> accounts,
                                               const TradeIntent& intent);

// The most the transaction can pay the network: 5,000 lamports a signature and the
// priority fee its compute budget sets (unit limit × unit price in micro-lamports,
// rounded up). Without a unit limit the runtime allows 200,000 units for each
// instruction that is not a compute budget one, 1,400,000 at most.
std::uint64_t network_fee_lamports(const solana::Transaction& tx);

}  // namespace krv
