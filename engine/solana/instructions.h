#pragma once
// Transactions the engine builds itself, and the instructions it puts in them.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/solana/keypair.h"
#include "engine/solana/transaction.h"

namespace krv::solana {

struct AccountMeta {
  PublicKey key{};
  bool is_signer = false;
  bool is_writable = false;
};

struct Instruction {
  PublicKey program{};
  std::vector<AccountMeta> accounts;
  std::vector<std::uint8_t> data;
};

// An unsigned legacy transaction that `payer` pays for and signs, the instructions in
// order. Keys are ordered as the runtime wants them: signers first (writable before
// read-only), then writable, then read-only accounts and programs.
Transaction build_transaction(const PublicKey& payer, const PublicKey& recent_blockhash,
                              std::span<const Instruction> instructions);

// The token program's CloseAccount: the empty `account` goes, its rent to
// `destination`; `owner` signs. `token_program`: Token or Token-2022.
Instruction close_token_account(const PublicKey& account, const PublicKey& destination, const PublicKey& owner,
                                const PublicKey& token_program);

// The System program's Transfer of `lamports` from `from` (which signs) to `to`.
Instruction system_transfer(const PublicKey& from, const PublicKey& to, std::uint64_t lamports);

}  // namespace krv::solana
