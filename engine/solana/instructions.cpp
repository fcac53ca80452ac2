#include "engine/solana/instructions.h"

#include <algorithm>

#include "engine/solana/base58.h"
#include "engine/solana/compact_u16.h"
#include "engine/solana/programs.h"

namespace krv::solana {
namespace {

// The token program's instruction index of CloseAccount (both token programs).
constexpr std::uint8_t kCloseAccount = 9;
// The System program's instruction index of Transfer, a u32.
constexpr std::uint32_t kSystemTransfer = 2;

struct KeyUse {
  PublicKey key{};
  bool signer = false;
  bool writable = false;
};

// Signers before others, writable before read-only; the payer first of all.
int rank(const KeyUse& use) { return (use.signer ? 0 : 2) + (use.writable ? 0 : 1); }

std::vector<KeyUse> ordered_keys(const PublicKey& payer, std::span<const Instruction> instructions) {
  std::vector<KeyUse> keys{{payer, true, true}};
  auto add = [&keys](const PublicKey& key, bool signer, bool writable) {
    auto found = std::find_if(keys.begin(), keys.end(), [&](const KeyUse& k) { return k.key == key; });
    if (found == keys.end()) {
      keys.push_back({key, signer, writable});
    } else {
      found->signer = found->signer || signer;
      found->writable = found->writable || writable;
    }
  };
  for (const Instruction& ix : instructions) {
    for (const AccountMeta& meta : ix.accounts) add(meta.key, meta.is_signer, meta.is_writable);
    add(ix.program, false, false);
  }
  std::stable_sort(keys.begin() + 1, keys.end(), [](const KeyUse& a, const KeyUse& b) { return rank(a) < rank(b); });
  return keys;
}

std::uint8_t index_of(const std::vector<KeyUse>& keys, const PublicKey& key) {
  const auto found = std::find_if(keys.begin(), keys.end(), [&](const KeyUse& k) { return k.key == key; });
  return static_cast<std::uint8_t>(found - keys.begin());
}

void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  append_compact_u16(out, static_cast<std::uint16_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

Transaction build_transaction(const PublicKey& payer, const PublicKey& recent_blockhash,
                              std::span<const Instruction> instructions) {
  const std::vector<KeyUse> keys = ordered_keys(payer, instructions);
  if (keys.size() > 256) throw TransactionError("more than 256 accounts");
  const auto count = [&](int r) { return std::count_if(keys.begin(), keys.end(), [&](const KeyUse& k) { return rank(k) == r; }); };
  const auto signers = static_cast<std::uint8_t>(count(0) + count(1));

  std::vector<std::uint8_t> wire;
  append_compact_u16(wire, signers);
  wire.insert(wire.end(), std::size_t{signers} * signature_size, 0);  // empty slots, signed later
  wire.push_back(signers);
  wire.push_back(static_cast<std::uint8_t>(count(1)));
  wire.push_back(static_cast<std::uint8_t>(count(3)));
  append_compact_u16(wire, static_cast<std::uint16_t>(keys.size()));
  for (const KeyUse& k : keys) wire.insert(wire.end(), k.key.begin(), k.key.end());
  wire.insert(wire.end(), recent_blockhash.begin(), recent_blockhash.end());
  append_compact_u16(wire, static_cast<std::uint16_t>(instructions.size()));
  for (const Instruction& ix : instructions) {
    wire.push_back(index_of(keys, ix.program));
    std::vector<std::uint8_t> indexes;
    for (const AccountMeta& meta : ix.accounts) indexes.push_back(index_of(keys, meta.key));
    append_bytes(wire, indexes);
    append_bytes(wire, ix.data);
  }
  return Transaction::parse(wire);
}

Instruction close_token_account(const PublicKey& account, const PublicKey& destination, const PublicKey& owner,
                                const PublicKey& token_program) {
  return Instruction{token_program,
                     {{account, false, true}, {destination, false, true}, {owner, true, false}},
                     {kCloseAccount}};
}

Instruction system_transfer(const PublicKey& from, const PublicKey& to, std::uint64_t lamports) {
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(kSystemTransfer >> (8 * i)));
  for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(lamports >> (8 * i)));
  return Instruction{public_key_from_base58(system_program_id), {{from, true, true}, {to, false, true}}, std::move(data)};
}

}  // namespace krv::solana
