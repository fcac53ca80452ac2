#pragma once
// Changes the engine makes to a transaction a service built, before anything signs it:
// the message is encoded again from its parts, as the runtime reads it, and every
// signature slot is left empty (whatever was signed no longer matches).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/solana/transaction.h"

namespace krv::solana {

// The same message with instruction `index`'s data replaced. Throws TransactionError
// for an index past the message's instructions.
Transaction with_instruction_data(const Transaction& tx, std::size_t index, std::vector<std::uint8_t> data);

// The unsigned wire form of a message made of these parts.
std::vector<std::uint8_t> encode_unsigned(TransactionVersion version, const MessageHeader& header,
                                          const std::vector<PublicKey>& account_keys, const PublicKey& recent_blockhash,
                                          const std::vector<CompiledInstruction>& instructions,
                                          const std::vector<AddressTableLookup>& lookups);

}  // namespace krv::solana
