#pragma once
// Changes the engine makes to a transaction a service built, before anything signs it:
// the message is encoded again from its parts, as the runtime reads it, and every
// signature slot is left empty (whatever was signed no longer matches).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/solana/transaction.h"

namespace krv::solana {

struct Instruction;

// The same message with instruction `index`'s data replaced. Throws TransactionError
// for an index past the message's instructions.
Transaction with_instruction_data(const Transaction& tx, std::size_t index, std::vector<std::uint8_t> data);

// The same message with `ix` added after its instructions: its keys the message does not
// hold yet join the static keys in their header section (a writable one before the
// read-only unsigned ones, a program read-only), a key it needs writable that the message
// held read-only moves to the writable section, and every instruction's indexes and the
// lookups' loaded accounts (which follow the static keys) are renumbered, so each names
// the accounts it named before. Throws TransactionError when `ix` needs a signature the
// message does not carry, or the message would grow past 256 accounts or the largest
// transaction. A key only a lookup table loads is not seen here: named again as a static
// key, the runtime refuses the transaction (the simulation before signing says so).
Transaction with_appended_instruction(const Transaction& tx, const Instruction& ix);

// The unsigned wire form of a message made of these parts.
std::vector<std::uint8_t> encode_unsigned(TransactionVersion version, const MessageHeader& header,
                                          const std::vector<PublicKey>& account_keys, const PublicKey& recent_blockhash,
                                          const std::vector<CompiledInstruction>& instructions,
                                          const std::vector<AddressTableLookup>& lookups);

}  // namespace krv::solana
