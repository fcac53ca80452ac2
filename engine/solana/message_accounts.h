#pragma once
// The accounts a message names. A v0 message loads some of them from address lookup
// tables, which only the chain holds: the caller reads those tables and hands their
// addresses in.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/solana/keypair.h"
#include "engine/solana/transaction.h"

namespace krv::solana {

// Where a lookup table's addresses begin: the size of its serialized meta.
inline constexpr std::size_t lookup_table_meta_size = 56;

struct MessageAccount {
  PublicKey key{};
  bool writable = false;
};

// The addresses a lookup table account's data holds. Throws TransactionError for data
// that is no initialized lookup table.
std::vector<PublicKey> lookup_table_addresses(std::span<const std::uint8_t> data);

// Every account the message names, in the order its instructions index them: the
// static keys, then for every lookup the writable addresses it loads, then for every
// lookup the read-only ones. `tables` holds each lookup's table addresses, in the
// order of the message's lookups. Throws TransactionError when a table is missing or
// an index points past its end.
std::vector<MessageAccount> message_accounts(const Transaction& tx, std::span<const std::vector<PublicKey>> tables);

}  // namespace krv::solana
