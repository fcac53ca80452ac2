#include "engine/solana/message_edit.h"

#include <algorithm>
#include <span>

#include "engine/solana/compact_u16.h"
#include "engine/solana/instructions.h"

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

// A static key and what the message lets it do.
struct StaticKey {
  PublicKey key{};
  bool signer = false;
  bool writable = false;
  std::size_t old_index = 0;  // its place before the edit; past the old keys for a new one
};

// The header's four sections in their order: signed writable, signed read-only,
// unsigned writable, unsigned read-only.
int section(const StaticKey& k) { return (k.signer ? 0 : 2) + (k.writable ? 0 : 1); }

std::vector<StaticKey> static_keys_of(const Transaction& tx) {
  const MessageHeader& h = tx.header();
  const std::size_t count = tx.account_keys().size();
  const std::size_t signers = h.num_required_signatures;
  std::vector<StaticKey> keys;
  for (std::size_t i = 0; i < count; ++i) {
    const bool signer = i < signers;
    const bool writable = signer ? i < signers - h.num_readonly_signed : i < count - h.num_readonly_unsigned;
    keys.push_back({tx.account_keys()[i], signer, writable, i});
  }
  return keys;
}

// Adds `key` as `ix` needs it: a new key at the end (sorted into its section later), a
// known one made writable when `ix` writes it. A signature the message lacks is refused.
void use_key(std::vector<StaticKey>& keys, const PublicKey& key, bool signer, bool writable) {
  auto found = std::find_if(keys.begin(), keys.end(), [&](const StaticKey& k) { return k.key == key; });
  if (found == keys.end()) {
    if (signer) throw TransactionError("an added instruction needs a signature the transaction does not carry");
    keys.push_back({key, false, writable, keys.size()});
    return;
  }
  if (signer && !found->signer) throw TransactionError("an added instruction needs a signature the transaction does not carry");
  found->writable = found->writable || writable;
}

MessageHeader header_of(const std::vector<StaticKey>& keys) {
  MessageHeader h;
  for (const StaticKey& k : keys) {
    if (k.signer) ++h.num_required_signatures;
    if (section(k) == 1) ++h.num_readonly_signed;
    if (section(k) == 3) ++h.num_readonly_unsigned;
  }
  return h;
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

Transaction with_appended_instruction(const Transaction& tx, const Instruction& ix) {
  std::vector<StaticKey> keys = static_keys_of(tx);
  const std::size_t old_count = keys.size();
  for (const AccountMeta& meta : ix.accounts) use_key(keys, meta.key, meta.is_signer, meta.is_writable);
  use_key(keys, ix.program, false, false);
  // Each key in its section, in the order it had; the fee payer stays first.
  std::stable_sort(keys.begin(), keys.end(), [](const StaticKey& a, const StaticKey& b) { return section(a) < section(b); });

  std::size_t loaded = 0;
  for (const AddressTableLookup& lookup : tx.address_table_lookups())
    loaded += lookup.writable_indexes.size() + lookup.readonly_indexes.size();
  if (keys.size() + loaded > 256) throw TransactionError("more than 256 accounts");
  // Old index → new: static keys where they went, loaded accounts after the static keys.
  std::vector<std::uint8_t> renumbered(old_count + loaded);
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i].old_index < old_count) renumbered[keys[i].old_index] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < loaded; ++i) renumbered[old_count + i] = static_cast<std::uint8_t>(keys.size() + i);
  const auto renumber = [&](std::uint8_t index) {
    if (index >= renumbered.size()) throw TransactionError("an instruction names an account the message does not hold");
    return renumbered[index];
  };
  const auto index_of = [&](const PublicKey& key) {
    const auto found = std::find_if(keys.begin(), keys.end(), [&](const StaticKey& k) { return k.key == key; });
    return static_cast<std::uint8_t>(found - keys.begin());
  };

  std::vector<CompiledInstruction> instructions = tx.instructions();
  for (CompiledInstruction& compiled : instructions) {
    compiled.program_id_index = renumber(compiled.program_id_index);
    for (std::uint8_t& index : compiled.account_indexes) index = renumber(index);
  }
  CompiledInstruction added{index_of(ix.program), {}, ix.data};
  for (const AccountMeta& meta : ix.accounts) added.account_indexes.push_back(index_of(meta.key));
  instructions.push_back(std::move(added));

  std::vector<PublicKey> account_keys;
  for (const StaticKey& k : keys) account_keys.push_back(k.key);
  return Transaction::parse(encode_unsigned(tx.version(), header_of(keys), account_keys, tx.recent_blockhash(),
                                            instructions, tx.address_table_lookups()));
}

}  // namespace krv::solana
