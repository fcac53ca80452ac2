// Transactions: reading web3.js's wire bytes field by field, signing to the
// same bytes web3.js produces, and rejecting malformed or inconsistent input.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/solana/base58.h"
#include "engine/solana/base64.h"
#include "engine/solana/compact_u16.h"
#include "engine/solana/transaction.h"
#include "unit/solana/solana_fixtures.h"

namespace krv::solana {
namespace {

using testing::fixtures;
using testing::from_hex;
using testing::transaction_fixture;

// Exercises Transaction against two sources of bytes: recorded web3.js fixtures, and messages
// written by the local MessageModel. The fixtures go through parse, sign and serialize, and each
// result is compared with the recorded bytes or fields. MessageModel writes the layout without
// using Transaction's serializer, so a test can change one field of a valid small model, turn it
// into wire bytes and see whether parse accepts or throws TransactionError. The tests share no
// mutable state: each parses its own Transaction, and the wallet and cosigner keys are rebuilt
// from the fixtures on each call.
const char* const fixture_names[] = {"legacy_transfer", "two_signers_wallet_second", "v0_with_lookups"};

// Decodes one base64 field of a named fixture. A missing fixture field throws from the JSON `at`,
// so a misspelt name fails the test instead of yielding empty bytes.
std::vector<std::uint8_t> fixture_bytes(std::string_view name, const char* field) {
  return base64_decode(transaction_fixture(name).at(field).get<std::string>());
}

Keypair wallet() { return Keypair::from_base58_secret(fixtures().at("keypair").at("secret_base58").get<std::string>()); }
Keypair cosigner() {
  return Keypair::from_base58_secret(fixtures().at("keypair").at("cosigner_secret_base58").get<std::string>());
}

// A key of 32 equal bytes, so that key_of(1) and key_of(2) are easy to tell apart. Keys within one
// model need different fills, because parse rejects a duplicated account key.
PublicKey key_of(std::uint8_t fill) {
  PublicKey key{};
  key.fill(fill);
  return key;
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Writes the length as compact-u16 and then the bytes. The cast would silently wrap a length above
// 65535; the longest run built here is 989 bytes.
void append_sized(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  append_compact_u16(out, static_cast<std::uint16_t>(bytes.size()));
  append(out, bytes);
}

// An independent writer of the message layout, used to build the malformed
// cases and to check that parsing loses nothing.
struct MessageModel {
  // Held as a raw byte, not as a TransactionVersion, so that a case can write versions the parser
  // must refuse, such as 0x81. When empty, the message is legacy.
  std::optional<std::uint8_t> version_byte;  // 0x80 for v0
  MessageHeader header;
  // Order carries meaning: the header gives only counts, and an account's role follows from its
  // position. Signers come first, and within both the signers and the rest the read-only keys come
  // last.
  std::vector<PublicKey> keys;
  PublicKey blockhash{};
  std::vector<CompiledInstruction> instructions;
  std::vector<AddressTableLookup> lookups;
  // Kept apart from header.num_required_signatures so that a case can make the two disagree.
  // Whoever changes one for a valid message has to change the other too.
  std::size_t signature_count = 0;

  std::vector<std::uint8_t> message() const {
    std::vector<std::uint8_t> out;
    // A v0 message starts with a byte whose high bit is set; a legacy message has no such byte and
    // starts directly with its signer count. That bit is how a reader tells the two apart.
    if (version_byte) out.push_back(*version_byte);
    out.push_back(header.num_required_signatures);
    out.push_back(header.num_readonly_signed);
    out.push_back(header.num_readonly_unsigned);
    append_compact_u16(out, static_cast<std::uint16_t>(keys.size()));
    for (const auto& key : keys) append(out, key);
    append(out, blockhash);
    append_compact_u16(out, static_cast<std::uint16_t>(instructions.size()));
    for (const auto& instruction : instructions) {
      out.push_back(instruction.program_id_index);
      append_sized(out, instruction.account_indexes);
      append_sized(out, instruction.data);
    }
    // A legacy message ends after its instructions, so lookups set on a legacy model are dropped
    // without notice. A v0 message goes on to write the lookup count even when it is zero.
    if (!version_byte) return out;
    append_compact_u16(out, static_cast<std::uint16_t>(lookups.size()));
    for (const auto& lookup : lookups) {
      append(out, lookup.table_key);
      append_sized(out, lookup.writable_indexes);
      append_sized(out, lookup.readonly_indexes);
    }
    return out;
  }

  // The whole transaction with blank signatures: the count, that many zeroed slots, then the
  // message. small_legacy() gives 1 + 64 + 141 = 206 bytes. Its length prefix is already in `out`,
  // hence the resize relative to the current size.
  std::vector<std::uint8_t> wire() const {
    std::vector<std::uint8_t> out;
    append_compact_u16(out, static_cast<std::uint16_t>(signature_count));
    out.resize(out.size() + signature_count * signature_size, 0);
    append(out, message());
    return out;
  }
};

// Copies what the parser exposes back into the independent writer. If parse dropped or reordered a
// field, message() would differ from the original bytes. Only the number of signatures is carried
// over, not their values, so wire() does not reproduce a signed transaction.
MessageModel model_of(const Transaction& tx) {
  MessageModel model;
  if (tx.version() == TransactionVersion::v0) model.version_byte = 0x80;
  model.header = tx.header();
  model.keys = tx.account_keys();
  model.blockhash = tx.recent_blockhash();
  model.instructions = tx.instructions();
  model.lookups = tx.address_table_lookups();
  model.signature_count = tx.signatures().size();
  return model;
}

// Payer, a writable account, a read-only program; one instruction using both accounts.
MessageModel small_legacy() {
  MessageModel model;
  // One signer, none of the signers read-only, one read-only key among the rest. With three keys,
  // key 0 is the writable payer, key 1 is writable and key 2, the last, is read-only.
  model.header = {1, 0, 1};
  model.keys = {key_of(1), key_of(2), key_of(3)};
  model.blockhash = key_of(9);
  model.instructions = {{2, {0, 1}, {1, 2, 3}}};
  model.signature_count = 1;
  return model;
}

// As above, plus a lookup table loading one writable and one read-only account (indexes 3 and 4).
MessageModel small_v0() {
  MessageModel model = small_legacy();
  model.version_byte = 0x80;
  // 5 and 6 are positions inside the table. In the message the loaded accounts are numbered after
  // the three static keys, writable ones first, so position 5 becomes index 3 and position 6
  // becomes index 4, as the instruction below uses them.
  model.lookups = {{key_of(7), {5}, {6}}};
  model.instructions = {{2, {0, 1, 3, 4}, {}}};
  return model;
}

std::vector<std::string> to_base58(const std::vector<PublicKey>& keys) {
  std::vector<std::string> texts;
  for (const auto& key : keys) texts.push_back(base58_encode(key));
  return texts;
}

TEST(TransactionParse, ReadsEveryFieldWebJsWrote) {
  for (const char* name : fixture_names) {
    SCOPED_TRACE(name);
    const auto& expected = transaction_fixture(name);
    const auto tx = Transaction::parse(fixture_bytes(name, "unsigned_base64"));

    // The fixture holds a number as version only for v0; anything else there is taken as legacy.
    const bool v0 = expected.at("version").is_number();
    EXPECT_EQ(tx.version(), v0 ? TransactionVersion::v0 : TransactionVersion::legacy);
    const auto& header = expected.at("header");
    EXPECT_EQ(tx.required_signatures(), header.at("numRequiredSignatures").get<std::size_t>());
    EXPECT_EQ(tx.header().num_readonly_signed, header.at("numReadonlySignedAccounts").get<int>());
    EXPECT_EQ(tx.header().num_readonly_unsigned, header.at("numReadonlyUnsignedAccounts").get<int>());
    EXPECT_EQ(to_base58(tx.account_keys()), expected.at("static_account_keys").get<std::vector<std::string>>());
    EXPECT_EQ(base58_encode(tx.recent_blockhash()), expected.at("recent_blockhash").get<std::string>());

    const auto& instructions = expected.at("instructions");
    // ASSERT, not EXPECT: the loop below indexes both lists by the fixture's size, so a shorter
    // parsed list must stop the test here.
    ASSERT_EQ(tx.instructions().size(), instructions.size());
    for (std::size_t i = 0; i < instructions.size(); ++i) {
      EXPECT_EQ(tx.instructions()[i].program_id_index, instructions[i].at("program_id_index").get<int>());
      EXPECT_EQ(tx.instructions()[i].account_indexes, instructions[i].at("accounts").get<std::vector<std::uint8_t>>());
      EXPECT_EQ(tx.instructions()[i].data, from_hex(instructions[i].at("data_hex").get<std::string>()));
    }
    const auto& lookups = expected.at("address_table_lookups");
    ASSERT_EQ(tx.address_table_lookups().size(), lookups.size());
    for (std::size_t i = 0; i < lookups.size(); ++i) {
      const auto& lookup = tx.address_table_lookups()[i];
      EXPECT_EQ(base58_encode(lookup.table_key), lookups[i].at("account_key").get<std::string>());
      EXPECT_EQ(lookup.writable_indexes, lookups[i].at("writable_indexes").get<std::vector<std::uint8_t>>());
      EXPECT_EQ(lookup.readonly_indexes, lookups[i].at("readonly_indexes").get<std::vector<std::uint8_t>>());
    }

    EXPECT_EQ(tx.message_bytes(), fixture_bytes(name, "message_base64"));
    // Two separate checks of the same bytes: the line above compares them with web3.js's message,
    // this one rebuilds them from the parsed fields.
    EXPECT_EQ(model_of(tx).message(), tx.message_bytes());
    // An unsigned transaction still has one slot per required signer, filled with zeros, and parse
    // must keep those slots for serialize to give back the same bytes.
    EXPECT_EQ(tx.signatures(), std::vector<Signature>(tx.required_signatures(), Signature{}));
    EXPECT_EQ(tx.serialize(), fixture_bytes(name, "unsigned_base64"));
  }
}

TEST(TransactionParse, AcceptsTheBase64FormAndRejectsBadBase64AsATransactionError) {
  const auto& fixture = transaction_fixture("v0_with_lookups");
  const auto tx = Transaction::parse_base64(fixture.at("wallet_signed_base64").get<std::string>());
  EXPECT_EQ(tx.serialize_base64(), fixture.at("wallet_signed_base64").get<std::string>());
  // Padding in the middle is broken base64, and it has to surface as TransactionError, so that
  // callers need to catch only one type.
  EXPECT_THROW(Transaction::parse_base64("AQ=A"), TransactionError);
  // 2000 letters are well-formed base64 for 1500 bytes, more than the 1232 a transaction may have.
  EXPECT_THROW(Transaction::parse_base64(std::string(2000, 'A')), TransactionError);
}

TEST(TransactionSign, ProducesWebJsBytesForTheWalletSlotOnly) {
  const Keypair key = wallet();
  for (const char* name : fixture_names) {
    SCOPED_TRACE(name);
    const auto& fixture = transaction_fixture(name);
    const std::size_t slot = fixture.at("wallet_signer_index").get<std::size_t>();
    auto tx = Transaction::parse(fixture_bytes(name, "unsigned_base64"));
    const auto message_before = tx.message_bytes();

    EXPECT_EQ(tx.signer_index(key.public_key()), slot);
    EXPECT_FALSE(tx.is_signed(slot));
    tx.sign(key);

    // Ed25519 signatures are deterministic, so the same key and message give the same 64 bytes as
    // web3.js and whole transactions can be compared.
    EXPECT_EQ(tx.serialize(), fixture_bytes(name, "wallet_signed_base64"));
    // The signatures cover the message, so signing may fill a slot but must not touch a message
    // byte; otherwise a signature already present would stop verifying.
    EXPECT_EQ(tx.message_bytes(), message_before);
    EXPECT_EQ(tx.signature_base58(slot), fixture.at("wallet_signature_base58").get<std::string>());
    EXPECT_TRUE(tx.is_signed(slot));
    EXPECT_TRUE(tx.verify_signature(slot));
    for (std::size_t i = 0; i < tx.required_signatures(); ++i) {
      if (i != slot) {
        EXPECT_FALSE(tx.is_signed(i));
      }
    }
  }
}

TEST(TransactionSign, KeepsTheCoSignersSignatureWhenTheWalletSignsSecond) {
  auto tx = Transaction::parse(fixture_bytes("two_signers_wallet_second", "cosigner_signed_base64"));
  // A copy taken before signing, so that the comparison below would notice if sign wrote to slot 0
  // instead of the wallet's slot 1.
  const Signature payer_signature = tx.signatures()[0];
  ASSERT_TRUE(tx.verify_signature(0));
  EXPECT_EQ(tx.signer_index(cosigner().public_key()), 0u);

  tx.sign(wallet());
  EXPECT_EQ(tx.signatures()[0], payer_signature);
  EXPECT_EQ(tx.serialize(), fixture_bytes("two_signers_wallet_second", "all_signed_base64"));
  // The id comes from slot 0, the payer's, although the wallet signed last.
  EXPECT_EQ(tx.id(), base58_encode(payer_signature));
}

TEST(TransactionSign, TheIdIsTheFeePayersSignature) {
  auto tx = Transaction::parse(fixture_bytes("legacy_transfer", "unsigned_base64"));
  tx.sign(wallet());
  EXPECT_EQ(tx.fee_payer(), wallet().public_key());
  EXPECT_EQ(tx.id(), transaction_fixture("legacy_transfer").at("wallet_signature_base58").get<std::string>());
}

TEST(TransactionSign, RefusesKeysOutsideTheRequiredSigners) {
  auto tx = Transaction::parse(fixture_bytes("two_signers_wallet_second", "unsigned_base64"));
  const auto unsigned_wire = tx.serialize();
  // The recipient is an account of the transaction, just not a signer.
  const PublicKey recipient = tx.account_keys().at(2);
  // One key that is in the account list and one that is not: being an account is not enough, only
  // the leading signer keys count. The try block is there because the message text is checked too,
  // not just the type.
  for (const PublicKey& key : {recipient, Keypair::generate().public_key()}) {
    try {
      tx.signer_index(key);
      ADD_FAILURE() << "found a non-signer";
    } catch (const TransactionError& error) {
      EXPECT_STREQ(error.what(), "wallet is not a required signer of the transaction");
    }
  }
  EXPECT_THROW(tx.sign(Keypair::generate()), TransactionError);
  // A refused sign leaves the transaction as it was, with no slot partly written.
  EXPECT_EQ(tx.serialize(), unsigned_wire);
  // Two signers own slots 0 and 1, so 2 is the first index out of range.
  EXPECT_THROW(tx.signature_base58(2), TransactionError);
}

TEST(TransactionInspect, NamesTheSignersAndBlockhashOfLegacyAndV0Messages) {
  for (const char* name : fixture_names) {
    SCOPED_TRACE(name);
    const auto& expected = transaction_fixture(name);
    const auto tx = Transaction::parse(fixture_bytes(name, "unsigned_base64"));
    const auto keys = expected.at("static_account_keys").get<std::vector<std::string>>();
    const auto signer_count = expected.at("header").at("numRequiredSignatures").get<std::size_t>();

    // The required signers are the leading part of the static keys, so the expected list is the
    // first signer_count entries.
    EXPECT_EQ(to_base58(tx.required_signers()), std::vector<std::string>(keys.begin(), keys.begin() + signer_count));
    EXPECT_EQ(base58_encode(tx.fee_payer()), keys.front());
    EXPECT_EQ(tx.recent_blockhash_base58(), expected.at("recent_blockhash").get<std::string>());
  }
}

// Only a transaction the wallet pays for and signs alone may be signed; a second
// signer, or the wallet as a mere co-signer, means someone else shapes it.
TEST(TransactionInspect, TheWalletIsSoleSignerOnlyAsFeePayerWithNoOtherSigner) {
  const PublicKey me = wallet().public_key();
  const PublicKey other = cosigner().public_key();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> wire;
    PublicKey key;
    bool sole;
  };
  // Builds a v0 transaction with a chosen header. `signatures` has to equal the header's signer
  // count, because parse must accept the bytes before wallet_is_sole_signer can be asked: {2, 1,
  // 1} goes with 2.
  auto built = [](MessageHeader header, std::size_t signatures) {
    MessageModel m = small_v0();
    m.header = header;
    m.signature_count = signatures;
    return m.wire();
  };
  const std::vector<Case> cases = {
      {"legacy, wallet pays and signs alone", fixture_bytes("legacy_transfer", "unsigned_base64"), me, true},
      {"v0 with lookups, wallet pays and signs alone", fixture_bytes("v0_with_lookups", "unsigned_base64"), me, true},
      {"legacy, another key", fixture_bytes("legacy_transfer", "unsigned_base64"), other, false},
      {"wallet signs second", fixture_bytes("two_signers_wallet_second", "unsigned_base64"), me, false},
      {"fee payer with a second signer", fixture_bytes("two_signers_wallet_second", "unsigned_base64"), other, false},
      {"v0, the fee payer alone", built({1, 0, 1}, 1), key_of(1), true},
      {"v0, a writable account that is no signer", built({1, 0, 1}, 1), key_of(2), false},
      {"v0, a read-only second signer", built({2, 1, 1}, 2), key_of(1), false},
      {"v0, the lookup table's key", built({1, 0, 1}, 1), key_of(7), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Transaction::parse(c.wire).wallet_is_sole_signer(c.key), c.sole) << c.what;
  }
}

// The id is the first signature of the signed bytes, readable before anything is sent.
TEST(TransactionInspect, TheIdIsTheFirstSignatureOfTheSignedBytes) {
  for (const char* name : {"legacy_transfer", "v0_with_lookups"}) {
    SCOPED_TRACE(name);
    auto tx = Transaction::parse(fixture_bytes(name, "unsigned_base64"));
    tx.sign(wallet());
    const auto wire = tx.serialize();
    // The offset below relies on this: a count of 1 takes one byte, so the signature occupies
    // bytes 1 to 64.
    ASSERT_EQ(wire[0], 1);  // one signature
    const std::string first = base58_encode(std::span(wire).subspan(1, signature_size));
    EXPECT_EQ(tx.id(), first);
    EXPECT_EQ(Transaction::parse(wire).id(), first);
  }
}

TEST(TransactionSign, VerificationFailsForTamperedOrEmptySignatures) {
  auto wire = fixture_bytes("legacy_transfer", "wallet_signed_base64");
  EXPECT_TRUE(Transaction::parse(wire).verify_signature(0));
  // The flipped bytes must leave counts and indexes intact, since parse has to succeed for
  // verification to be what fails.
  wire[10] ^= 0x01;  // inside signature 0
  EXPECT_FALSE(Transaction::parse(wire).verify_signature(0));
  wire.back() ^= 0x01;  // inside the message
  // The second flip of the same bit restores the signature, so that only the message differs from
  // the signed original.
  wire[10] ^= 0x01;
  EXPECT_FALSE(Transaction::parse(wire).verify_signature(0));
  // An empty slot yields false, not an exception.
  EXPECT_FALSE(Transaction::parse(fixture_bytes("legacy_transfer", "unsigned_base64")).verify_signature(0));
}

TEST(TransactionParse, RejectsEveryStrictPrefixAndAnyTrailingByte) {
  for (const char* name : fixture_names) {
    SCOPED_TRACE(name);
    const auto wire = fixture_bytes(name, "wallet_signed_base64");
    // Starts at 0, so empty input is covered. For v0 this includes the cut just before the lookup
    // count, where the instructions are complete but the message is not.
    for (std::size_t length = 0; length < wire.size(); ++length) {
      EXPECT_THROW(Transaction::parse(std::span(wire).first(length)), TransactionError) << length;
    }
    auto longer = wire;
    longer.push_back(0);
    EXPECT_THROW(Transaction::parse(longer), TransactionError);
  }
}

TEST(TransactionParse, AcceptsExactly1232Bytes) {
  MessageModel model = small_v0();
  const std::size_t base = model.wire().size();
  // Data lengths of 128 and more take two compact-u16 bytes instead of one.
  model.instructions[0].data.assign(1232 - base - 1, 0xab);
  ASSERT_EQ(model.wire().size(), 1232u);
  const auto tx = Transaction::parse(model.wire());
  EXPECT_EQ(tx.serialize(), model.wire());

  // One byte more makes 1233; the length prefix stays at two bytes, so size is the only thing that
  // changes.
  model.instructions[0].data.push_back(0xab);
  EXPECT_THROW(Transaction::parse(model.wire()), TransactionError);
}

// A label for failure output and a function that builds the model. The valid cases below use it
// too.
struct MalformedCase {
  const char* what;
  std::function<MessageModel()> build;
};

TEST(TransactionParse, AcceptsTheBoundaryOfEveryConsistencyRule) {
  // Each case sits on the last permitted value. small_v0() has 3 static and 2 loaded accounts, so
  // index 4 is the highest; the header {2, 1, 1} has one read-only key among two signers, which
  // still leaves the payer writable.
  const std::vector<MalformedCase> valid = {
      {"small legacy", small_legacy},
      {"small v0", small_v0},
      {"last loaded account used",
       [] { auto m = small_v0(); m.instructions[0].account_indexes = {4}; return m; }},
      {"last static key is the program",
       [] { auto m = small_legacy(); m.instructions[0].program_id_index = 2; return m; }},
      {"every signer read-only but the payer",
       [] { auto m = small_legacy(); m.header = {2, 1, 1}; m.signature_count = 2; return m; }},
      {"all keys signers", [] { auto m = small_legacy(); m.header = {3, 0, 0}; m.signature_count = 3; return m; }},
      {"no instructions", [] { auto m = small_legacy(); m.instructions.clear(); return m; }},
      {"256 accounts",
       [] {
         auto m = small_v0();
         // 3 static keys and 253 loaded ones make 256 accounts, whose highest index, 255, is the
         // largest a one-byte index can hold.
         m.lookups = {{key_of(7), std::vector<std::uint8_t>(253, 1), {}}};
         m.instructions[0].account_indexes = {255};
         return m;
       }},
  };
  for (const auto& [what, build] : valid) {
    const auto wire = build().wire();
    EXPECT_NO_THROW(Transaction::parse(wire)) << what;
  }
}

TEST(TransactionParse, RejectsInconsistentMessages) {
  // Each case departs from a valid model, and related values are kept in step so that the intended
  // rule is the one broken. Four signers over three keys also get four signatures; three read-only
  // unsigned keys exceed the 3 - 1 = 2 unsigned ones; program index 3 in v0 does name a loaded
  // account, but a program must be a static key; 3 + 254 accounts make 257.
  const std::vector<MalformedCase> rejected = {
      {"fewer signatures than required signers",
       [] { auto m = small_legacy(); m.header.num_required_signatures = 2; return m; }},
      {"more signatures than required signers", [] { auto m = small_legacy(); m.signature_count = 2; return m; }},
      {"no signatures and no signers",
       [] { auto m = small_legacy(); m.header = {0, 0, 0}; m.signature_count = 0; return m; }},
      {"more required signers than account keys",
       [] { auto m = small_legacy(); m.header = {4, 0, 0}; m.signature_count = 4; return m; }},
      {"no writable signer", [] { auto m = small_legacy(); m.header.num_readonly_signed = 1; return m; }},
      {"read-only unsigned count past the keys",
       [] { auto m = small_legacy(); m.header.num_readonly_unsigned = 3; return m; }},
      {"duplicate account key", [] { auto m = small_legacy(); m.keys[2] = m.keys[1]; return m; }},
      {"account index past the static keys",
       [] { auto m = small_legacy(); m.instructions[0].account_indexes = {0, 3}; return m; }},
      {"account index past the loaded accounts",
       [] { auto m = small_v0(); m.instructions[0].account_indexes = {5}; return m; }},
      {"program index past the keys", [] { auto m = small_legacy(); m.instructions[0].program_id_index = 3; return m; }},
      {"fee payer as program", [] { auto m = small_legacy(); m.instructions[0].program_id_index = 0; return m; }},
      {"program from a lookup table", [] { auto m = small_v0(); m.instructions[0].program_id_index = 3; return m; }},
      {"lookup loading nothing",
       [] { auto m = small_v0(); m.lookups.push_back({key_of(8), {}, {}}); return m; }},
      {"257 accounts",
       [] { auto m = small_v0(); m.lookups = {{key_of(7), std::vector<std::uint8_t>(254, 1), {}}}; return m; }},
      {"message version 1", [] { auto m = small_v0(); m.version_byte = 0x81; return m; }},
      {"message version 127", [] { auto m = small_v0(); m.version_byte = 0xff; return m; }},
  };
  for (const auto& [what, build] : rejected) {
    // Built outside the macro, so that an exception from the model itself is not mistaken for a
    // rejection by parse.
    const auto wire = build().wire();
    EXPECT_THROW(Transaction::parse(wire), TransactionError) << what;
  }
}

TEST(TransactionParse, RejectsBadSignatureCounts) {
  const auto valid = small_legacy().wire();
  const auto message = small_legacy().message();
  // Puts raw count bytes in front of a valid message, because MessageModel can write only
  // canonical counts. The number of signature slots is given separately and need not match the
  // count.
  auto with_count = [&](std::vector<std::uint8_t> count_bytes, std::size_t signatures) {
    std::vector<std::uint8_t> wire = std::move(count_bytes);
    wire.resize(wire.size() + signatures * signature_size, 0);
    append(wire, message);
    return wire;
  };
  // Checks the helper first: with a plain count it must give the valid bytes, so the rejections
  // below come from the count.
  ASSERT_EQ(with_count({0x01}, 1), valid);
  EXPECT_THROW(Transaction::parse(with_count({0x81, 0x00}, 1)), TransactionError);  // non-canonical 1
  // Decodes to 127 + 127 * 128 + 3 * 16384 = 65535, the largest compact-u16, with only one
  // signature behind it.
  EXPECT_THROW(Transaction::parse(with_count({0xff, 0xff, 0x03}, 1)), TransactionError);
  // The third byte still has its continuation bit set, but a compact-u16 has at most three bytes.
  EXPECT_THROW(Transaction::parse(with_count({0xff, 0xff, 0xff}, 1)), TransactionError);
  EXPECT_THROW(Transaction::parse(with_count({0x00}, 0)), TransactionError);
}

}  // namespace
}  // namespace krv::solana
