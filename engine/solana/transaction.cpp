#include "engine/solana/transaction.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "engine/solana/base58.h"
#include "engine/solana/base64.h"
#include "engine/solana/compact_u16.h"

namespace krv::solana {
namespace {

constexpr std::uint8_t version_prefix_flag = 0x80;
constexpr std::size_t max_account_count = 256;  // indexes are single bytes

[[noreturn]] void reject(const char* why) { throw TransactionError(why); }

// Bounds-checked cursor over the wire bytes; every shortfall is a truncation.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t offset() const { return offset_; }
  bool at_end() const { return offset_ == bytes_.size(); }
  std::size_t remaining() const { return bytes_.size() - offset_; }

  std::uint8_t peek_u8() const {
    if (at_end()) reject("transaction is truncated");
    return bytes_[offset_];
  }
  std::uint8_t read_u8() {
    const std::uint8_t value = peek_u8();
    ++offset_;
    return value;
  }
  std::uint16_t read_length() {
    try {
      return read_compact_u16(bytes_, offset_);
    } catch (const std::invalid_argument& error) {
      reject(error.what());
    }
  }
  std::span<const std::uint8_t> read_bytes(std::size_t count) {
    if (count > remaining()) reject("transaction is truncated");
    const auto bytes = bytes_.subspan(offset_, count);
    offset_ += count;
    return bytes;
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> read_array() {
    const auto bytes = read_bytes(N);
    std::array<std::uint8_t, N> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
  }
  std::vector<std::uint8_t> read_byte_vector() {
    const auto bytes = read_bytes(read_length());
    return {bytes.begin(), bytes.end()};
  }
  // Count-prefixed fixed-size items; the count is checked against what is
  // left before anything is allocated.
  template <std::size_t N>
  std::vector<std::array<std::uint8_t, N>> read_arrays() {
    const std::size_t count = read_length();
    if (count > remaining() / N) reject("transaction is truncated");
    std::vector<std::array<std::uint8_t, N>> items;
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) items.push_back(read_array<N>());
    return items;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

CompiledInstruction read_instruction(WireReader& reader) {
  CompiledInstruction instruction;
  instruction.program_id_index = reader.read_u8();
  instruction.account_indexes = reader.read_byte_vector();
  instruction.data = reader.read_byte_vector();
  return instruction;
}

AddressTableLookup read_lookup(WireReader& reader) {
  AddressTableLookup lookup;
  lookup.table_key = reader.read_array<public_key_size>();
  lookup.writable_indexes = reader.read_byte_vector();
  lookup.readonly_indexes = reader.read_byte_vector();
  return lookup;
}

// Every item is at least one byte, so a count beyond what is left is a truncation.
template <typename Item, typename ReadItem>
std::vector<Item> read_items(WireReader& reader, ReadItem read_item) {
  const std::size_t count = reader.read_length();
  if (count > reader.remaining()) reject("transaction is truncated");
  std::vector<Item> items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) items.push_back(read_item(reader));
  return items;
}

bool has_duplicates(std::vector<PublicKey> keys) {
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

}  // namespace

Transaction Transaction::parse(std::span<const std::uint8_t> wire) {
  if (wire.size() > max_transaction_size) reject("transaction exceeds 1232 bytes");
  WireReader reader(wire);
  Transaction tx;
  tx.signatures_ = reader.read_arrays<signature_size>();

  const std::size_t message_start = reader.offset();
  if ((reader.peek_u8() & version_prefix_flag) != 0) {
    const std::uint8_t version = reader.read_u8() & ~version_prefix_flag;
    if (version != 0) reject("unsupported transaction message version");
    tx.version_ = TransactionVersion::v0;
  }
  tx.header_.num_required_signatures = reader.read_u8();
  tx.header_.num_readonly_signed = reader.read_u8();
  tx.header_.num_readonly_unsigned = reader.read_u8();
  tx.account_keys_ = reader.read_arrays<public_key_size>();
  tx.recent_blockhash_ = reader.read_array<public_key_size>();
  tx.instructions_ = read_items<CompiledInstruction>(reader, read_instruction);
  if (tx.version_ == TransactionVersion::v0) {
    tx.lookups_ = read_items<AddressTableLookup>(reader, read_lookup);
  }
  if (!reader.at_end()) reject("trailing bytes after transaction message");

  tx.message_.assign(wire.begin() + static_cast<std::ptrdiff_t>(message_start), wire.end());
  tx.validate();
  return tx;
}

Transaction Transaction::parse_base64(std::string_view text) {
  // Anything much longer than the largest transaction is refused before decoding.
  if (text.size() > (max_transaction_size + 2) / 3 * 4) reject("transaction exceeds 1232 bytes");
  std::vector<std::uint8_t> wire;
  try {
    wire = base64_decode(text);
  } catch (const std::invalid_argument& error) {
    reject(error.what());
  }
  return parse(wire);
}

// The checks the network applies before it looks at signatures.
void Transaction::validate() const {
  const std::size_t signer_count = header_.num_required_signatures;
  if (signatures_.size() != signer_count) reject("signature count differs from required signers");
  if (header_.num_readonly_signed >= signer_count) reject("transaction has no writable fee payer");
  if (signer_count > account_keys_.size()) reject("more required signers than account keys");
  if (signer_count + header_.num_readonly_unsigned > account_keys_.size()) {
    reject("read-only account counts exceed account keys");
  }
  if (has_duplicates(account_keys_)) reject("duplicate account key");

  std::size_t loaded_count = 0;
  for (const auto& lookup : lookups_) {
    const std::size_t loaded = lookup.writable_indexes.size() + lookup.readonly_indexes.size();
    if (loaded == 0) reject("address table lookup loads no account");
    loaded_count += loaded;
  }
  const std::size_t total_accounts = account_keys_.size() + loaded_count;
  if (total_accounts > max_account_count) reject("more than 256 accounts");

  for (const auto& instruction : instructions_) {
    // Programs come from the static keys and are never the fee payer.
    if (instruction.program_id_index == 0 || instruction.program_id_index >= account_keys_.size()) {
      reject("instruction program index out of range");
    }
    for (const std::uint8_t index : instruction.account_indexes) {
      if (index >= total_accounts) reject("instruction account index out of range");
    }
  }
}

std::size_t Transaction::signer_index(const PublicKey& pubkey) const {
  const auto signers_end = account_keys_.begin() + static_cast<std::ptrdiff_t>(required_signatures());
  const auto found = std::find(account_keys_.begin(), signers_end, pubkey);
  if (found == signers_end) reject("wallet is not a required signer of the transaction");
  return static_cast<std::size_t>(found - account_keys_.begin());
}

std::vector<PublicKey> Transaction::required_signers() const {
  return {account_keys_.begin(), account_keys_.begin() + static_cast<std::ptrdiff_t>(required_signatures())};
}

std::string Transaction::recent_blockhash_base58() const { return base58_encode(recent_blockhash_); }

bool Transaction::wallet_is_sole_signer(const PublicKey& wallet) const {
  return required_signatures() == 1 && fee_payer() == wallet;
}

void Transaction::sign(const Keypair& keypair) {
  signatures_[signer_index(keypair.public_key())] = keypair.sign(message_);
}

const Signature& Transaction::signature_at(std::size_t index) const {
  if (index >= signatures_.size()) reject("signature index out of range");
  return signatures_[index];
}

bool Transaction::is_signed(std::size_t index) const {
  const Signature& signature = signature_at(index);
  return std::any_of(signature.begin(), signature.end(), [](std::uint8_t b) { return b != 0; });
}

bool Transaction::verify_signature(std::size_t index) const {
  const Signature& signature = signature_at(index);
  ensure_sodium_initialized();
  return crypto_sign_verify_detached(signature.data(), message_.data(), message_.size(),
                                     account_keys_[index].data()) == 0;
}

std::vector<std::uint8_t> Transaction::serialize() const {
  std::vector<std::uint8_t> wire;
  wire.reserve(3 + signatures_.size() * signature_size + message_.size());
  append_compact_u16(wire, static_cast<std::uint16_t>(signatures_.size()));
  for (const auto& signature : signatures_) wire.insert(wire.end(), signature.begin(), signature.end());
  wire.insert(wire.end(), message_.begin(), message_.end());
  return wire;
}

std::string Transaction::serialize_base64() const { return base64_encode(serialize()); }

std::string Transaction::signature_base58(std::size_t index) const {
  return base58_encode(signature_at(index));
}

}  // namespace krv::solana
