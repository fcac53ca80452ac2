#include "engine/solana/message_accounts.h"

#include <cstring>

namespace krv::solana {
namespace {

// LookupTableMeta: a u32 state (1 = lookup table), then the slots, the authority and padding.
constexpr std::uint32_t kLookupTableState = 1;

bool static_key_writable(const Transaction& tx, std::size_t index) {
  const MessageHeader& h = tx.header();
  const std::size_t signers = h.num_required_signatures;
  if (index < signers) return index < signers - h.num_readonly_signed;
  return index < tx.account_keys().size() - h.num_readonly_unsigned;
}

PublicKey table_entry(const std::vector<PublicKey>& table, std::uint8_t index) {
  if (index >= table.size()) throw TransactionError("a lookup points past the end of its table");
  return table[index];
}

}  // namespace

std::vector<PublicKey> lookup_table_addresses(std::span<const std::uint8_t> data) {
  if (data.size() < lookup_table_meta_size) throw TransactionError("lookup table data is shorter than its meta");
  std::uint32_t state = 0;
  std::memcpy(&state, data.data(), sizeof state);  // little-endian, as the chain writes it
  if (state != kLookupTableState) throw TransactionError("account is not an initialized lookup table");
  const auto addresses = data.subspan(lookup_table_meta_size);
  if (addresses.size() % public_key_size != 0) throw TransactionError("lookup table data is not whole addresses");
  std::vector<PublicKey> out(addresses.size() / public_key_size);
  for (std::size_t i = 0; i < out.size(); ++i)
    std::memcpy(out[i].data(), addresses.data() + i * public_key_size, public_key_size);
  return out;
}

std::vector<MessageAccount> message_accounts(const Transaction& tx, std::span<const std::vector<PublicKey>> tables) {
  const auto& lookups = tx.address_table_lookups();
  if (tables.size() != lookups.size()) throw TransactionError("a lookup table of the message was not read");
  std::vector<MessageAccount> out;
  for (std::size_t i = 0; i < tx.account_keys().size(); ++i) out.push_back({tx.account_keys()[i], static_key_writable(tx, i)});
  for (std::size_t t = 0; t < lookups.size(); ++t)
    for (std::uint8_t index : lookups[t].writable_indexes) out.push_back({table_entry(tables[t], index), true});
  for (std::size_t t = 0; t < lookups.size(); ++t)
    for (std::uint8_t index : lookups[t].readonly_indexes) out.push_back({table_entry(tables[t], index), false});
  return out;
}

}  // namespace krv::solana
