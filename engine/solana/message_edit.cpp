#include "engine/solana/message_edit.h"

#include <span>

#include "engine/solana/compact_u16.h"

namespace krv::solana {
namespace {

constexpr std::uint8_t kVersion0Prefix = 0x80;

void append_length(std::vector<std::uint8_t>& out, std::size_t length) {
  append_compact_u16(out, static_cast<std::uint16_t>(length));
}

void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  append_length(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::vector<std::uint8_t> encode_unsigned(TransactionVersion version, const MessageHeader& header,
                                          const std::vector<PublicKey>& account_keys, const PublicKey& recent_blockhash,
                                          const std::vector<CompiledInstruction>& instructions,
                                          const std::vector<AddressTableLookup>& lookups) {
  std::vector<std::uint8_t> wire;
  append_length(wire, header.num_required_signatures);
  wire.insert(wire.end(), std::size_t{header.num_required_signatures} * signature_size, 0);
  if (version == TransactionVersion::v0) wire.push_back(kVersion0Prefix);
  wire.push_back(header.num_required_signatures);
  wire.push_back(header.num_readonly_signed);
  wire.push_back(header.num_readonly_unsigned);
  append_length(wire, account_keys.size());
  for (const PublicKey& key : account_keys) wire.insert(wire.end(), key.begin(), key.end());
  wire.insert(wire.end(), recent_blockhash.begin(), recent_blockhash.end());
  append_length(wire, instructions.size());
  for (const CompiledInstruction& ix : instructions) {
    wire.push_back(ix.program_id_index);
    append_bytes(wire, ix.account_indexes);
    append_bytes(wire, ix.data);
  }
  if (version == TransactionVersion::v0) {
    append_length(wire, lookups.size());
    for (const AddressTableLookup& lookup : lookups) {
      wire.insert(wire.end(), lookup.table_key.begin(), lookup.table_key.end());
      append_bytes(wire, lookup.writable_indexes);
      append_bytes(wire, lookup.readonly_indexes);
    }
  }
  return wire;
}

Transaction with_instruction_data(const Transaction& tx, std::size_t index, std::vector<std::uint8_t> data) {
  std::vector<CompiledInstruction> instructions = tx.instructions();
  if (index >= instructions.size()) throw TransactionError("no instruction at that index");
  instructions[index].data = std::move(data);
  return Transaction::parse(encode_unsigned(tx.version(), tx.header(), tx.account_keys(), tx.recent_blockhash(),
                                            instructions, tx.address_table_lookups()));
}

}  // namespace krv::solana
