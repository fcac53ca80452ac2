#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/solana/keypair.h"

namespace krv::solana {

// The largest transaction the network accepts (IPv6 MTU minus headers).
inline constexpr std::size_t max_transaction_size = 1232;
// What each signature a transaction carries pays the network, beside any priority fee.
inline constexpr std::uint64_t lamports_per_signature = 5000;

// Every way a transaction can be rejected; the message never carries key material.
class TransactionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

enum class TransactionVersion { legacy, v0 };

struct MessageHeader {
  std::uint8_t num_required_signatures = 0;
  std::uint8_t num_readonly_signed = 0;
  std::uint8_t num_readonly_unsigned = 0;
};

struct CompiledInstruction {
  std::uint8_t program_id_index = 0;
  std::vector<std::uint8_t> account_indexes;
  std::vector<std::uint8_t> data;
};

struct AddressTableLookup {
  PublicKey table_key{};
  std::vector<std::uint8_t> writable_indexes;
  std::vector<std::uint8_t> readonly_indexes;
};

// A signed or unsigned transaction read from its wire form. The message is
// kept byte for byte, so signing never re-encodes what the sender built.
class Transaction {
 public:
  // Throws TransactionError for malformed, truncated, trailing, inconsistent
  // or oversized input.
  static Transaction parse(std::span<const std::uint8_t> wire);
  // Base64 wire form, as in Jupiter's swapTransaction.
  static Transaction parse_base64(std::string_view text);

  TransactionVersion version() const { return version_; }
  const MessageHeader& header() const { return header_; }
  std::size_t required_signatures() const { return header_.num_required_signatures; }
  // The keys written in the message; v0 lookups load further accounts after them.
  const std::vector<PublicKey>& account_keys() const { return account_keys_; }
  const PublicKey& recent_blockhash() const { return recent_blockhash_; }
  const std::vector<CompiledInstruction>& instructions() const { return instructions_; }
  const std::vector<AddressTableLookup>& address_table_lookups() const { return lookups_; }
  // The exact serialized message, version prefix included: what signers sign.
  const std::vector<std::uint8_t>& message_bytes() const { return message_; }
  const std::vector<Signature>& signatures() const { return signatures_; }
  const PublicKey& fee_payer() const { return account_keys_.front(); }
  // The keys that must sign, in slot order (the fee payer first). Lookup tables
  // never add signers, so these are the same for legacy and v0 messages.
  std::vector<PublicKey> required_signers() const;
  std::string recent_blockhash_base58() const;
  // True when `wallet` pays the fee and no other key has to sign, so that
  // nothing in the transaction acts on the authority of someone else's key.
  bool wallet_is_sole_signer(const PublicKey& wallet) const;

  // Slot of `pubkey` among the required signers; throws TransactionError otherwise.
  std::size_t signer_index(const PublicKey& pubkey) const;
  // Puts the key pair's signature of the message into its slot; the message
  // and the other signatures stay as they were.
  void sign(const Keypair& keypair);
  // False for an empty (all-zero) slot.
  bool is_signed(std::size_t index) const;
  // Checks signature `index` against its account key and the message.
  bool verify_signature(std::size_t index) const;

  std::vector<std::uint8_t> serialize() const;
  std::string serialize_base64() const;
  std::string signature_base58(std::size_t index) const;
  // The transaction id: the fee payer's signature in base58. Known once the fee
  // payer has signed, before the transaction is sent.
  std::string id() const { return signature_base58(0); }

 private:
  Transaction() = default;
  void validate() const;
  const Signature& signature_at(std::size_t index) const;

  std::vector<Signature> signatures_;
  std::vector<std::uint8_t> message_;
  TransactionVersion version_ = TransactionVersion::legacy;
  MessageHeader header_;
  std::vector<PublicKey> account_keys_;
  PublicKey recent_blockhash_{};
  std::vector<CompiledInstruction> instructions_;
  std::vector<AddressTableLookup> lookups_;
};

}  // namespace krv::solana
