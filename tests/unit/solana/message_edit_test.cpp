// Changes the engine makes to a service's transaction before signing: the message encoded
// again from its parts, an instruction's data replaced, an instruction added. Whatever
// changes, every instruction that was there must name the same accounts as before, with
// the same rights, through the same lookup tables.

#include "engine/solana/message_edit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "engine/solana/base58.h"
#include "engine/solana/base64.h"
#include "engine/solana/instructions.h"
#include "engine/solana/message_accounts.h"
#include "engine/solana/programs.h"
#include "engine/solana/transaction.h"
#include "unit/solana/solana_fixtures.h"

namespace krv::solana {
namespace {

using testing::transaction_fixture;

std::vector<std::uint8_t> bytes_of(const nlohmann::json& base64) { return base64_decode(base64.get<std::string>()); }

PublicKey key(std::string_view text) { return public_key_from_base58(text); }

// A fixture's unsigned transaction and its lookup tables' addresses.
struct Fixture {
  Transaction tx;
  std::vector<std::vector<PublicKey>> tables;
};

Fixture fixture(const char* name) {
  const auto& f = transaction_fixture(name);
  Fixture out{Transaction::parse(bytes_of(f.at("unsigned_base64"))), {}};
  if (f.contains("lookup_tables"))
    for (const auto& table : f.at("lookup_tables")) out.tables.push_back(lookup_table_addresses(bytes_of(table.at("data_base64"))));
  return out;
}

// What an instruction does, account by account: its program and each account with its right to write.
struct Named {
  PublicKey program{};
  std::vector<MessageAccount> accounts;
};

std::vector<Named> named(const Transaction& tx, const std::vector<std::vector<PublicKey>>& tables) {
  const std::vector<MessageAccount> all = message_accounts(tx, tables);
  std::vector<Named> out;
  for (const CompiledInstruction& ix : tx.instructions()) {
    Named n{all.at(ix.program_id_index).key, {}};
    for (std::uint8_t i : ix.account_indexes) n.accounts.push_back(all.at(i));
    out.push_back(std::move(n));
  }
  return out;
}

void expect_same(const Named& before, const Named& after, const std::string& what) {
  EXPECT_EQ(after.program, before.program) << what;
  ASSERT_EQ(after.accounts.size(), before.accounts.size()) << what;
  for (std::size_t a = 0; a < before.accounts.size(); ++a) {
    EXPECT_EQ(after.accounts[a].key, before.accounts[a].key) << what << ", account " << a;
    EXPECT_EQ(after.accounts[a].writable, before.accounts[a].writable) << what << ", account " << a;
  }
}

TEST(MessageEdit, EncodingThePartsAgainGivesEachMessageByteForByte) {
  for (const char* name : {"legacy_transfer", "two_signers_wallet_second", "v0_with_lookups", "close_account"}) {
    const Transaction tx = fixture(name).tx;
    EXPECT_EQ(encode_unsigned(tx.version(), tx.header(), tx.account_keys(), tx.recent_blockhash(), tx.instructions(),
                              tx.address_table_lookups()),
              bytes_of(transaction_fixture(name).at("unsigned_base64")))
        << name;
  }
}

TEST(MessageEdit, NewDataChangesThatInstructionAloneAndEmptiesTheSignatures) {
  const auto& f = transaction_fixture("v0_with_lookups");
  Transaction signed_tx = Transaction::parse(bytes_of(f.at("wallet_signed_base64")));
  const std::vector<std::uint8_t> data{3, 0x10, 0x27, 0, 0, 0, 0, 0, 0};
  const Transaction edited = with_instruction_data(signed_tx, 1, data);
  EXPECT_EQ(edited.instructions()[1].data, data);
  EXPECT_EQ(edited.instructions()[0].data, signed_tx.instructions()[0].data);
  EXPECT_EQ(edited.instructions()[2].data, signed_tx.instructions()[2].data);
  EXPECT_EQ(edited.account_keys(), signed_tx.account_keys());
  EXPECT_EQ(edited.version(), TransactionVersion::v0);
  EXPECT_FALSE(edited.is_signed(0)) << "a signature of the old message signs nothing now";
  EXPECT_THROW(with_instruction_data(signed_tx, 3, data), TransactionError);
}

// An instruction added to each shape of message: every instruction that was there names
// the same accounts through the same tables, the added one names its own, the signers and
// the fee payer stay, and the header's sections hold what they must.
TEST(MessageEdit, AnAddedInstructionLeavesEveryOtherNamingItsOwnAccounts) {
  const PublicKey tip = key(jito_tip_accounts[0].data());
  const PublicKey other = key("9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin");
  struct Case {
    const char* message;
    const char* what;
    // The instruction to add, made from the message's fee payer and keys.
    std::function<Instruction(const Transaction&)> make;
  };
  const Case cases[] = {
      // The tip: the payer to an account the message never named, through a program it may not name.
      {"v0_with_lookups", "a tip", [&](const Transaction& tx) { return system_transfer(tx.fee_payer(), tip, 10'000); }},
      {"legacy_transfer", "a tip", [&](const Transaction& tx) { return system_transfer(tx.fee_payer(), tip, 10'000); }},
      {"two_signers_wallet_second", "a tip",
       [&](const Transaction& tx) { return system_transfer(tx.fee_payer(), tip, 10'000); }},
      {"close_account", "a tip", [&](const Transaction& tx) { return system_transfer(tx.fee_payer(), tip, 10'000); }},
      // A key the message held read-only, now written: it moves to the writable section.
      {"v0_with_lookups", "a read-only key written",
       [&](const Transaction& tx) {
         const PublicKey readonly = tx.account_keys().back();
         return Instruction{key(system_program_id), {{tx.fee_payer(), true, true}, {readonly, false, true}}, {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}};
       }},
      // A new program that reads a writable key and a new account.
      {"v0_with_lookups", "a new program reading",
       [&](const Transaction& tx) {
         return Instruction{key(pump_program_id), {{tx.account_keys()[1], false, false}, {other, false, false}}, {7}};
       }},
      // The second signer, read-only signed, now written.
      {"two_signers_wallet_second", "a read-only signer written",
       [&](const Transaction& tx) {
         return Instruction{key(system_program_id), {{tx.account_keys()[1], true, true}, {other, false, true}}, {9}};
       }},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.message) + ", " + c.what;
    const Fixture f = fixture(c.message);
    const Instruction ix = c.make(f.tx);
    const Transaction edited = with_appended_instruction(f.tx, ix);

    const std::vector<Named> before = named(f.tx, f.tables);
    const std::vector<Named> after = named(edited, f.tables);
    ASSERT_EQ(after.size(), before.size() + 1) << what;
    for (std::size_t i = 0; i < before.size(); ++i) {
      // A key the added instruction writes may become writable for every instruction naming it.
      Named expected = before[i];
      for (MessageAccount& a : expected.accounts)
        for (const AccountMeta& meta : ix.accounts)
          if (meta.key == a.key && meta.is_writable) a.writable = true;
      expect_same(expected, after[i], what + ", instruction " + std::to_string(i));
    }
    EXPECT_EQ(after.back().program, ix.program) << what;
    ASSERT_EQ(after.back().accounts.size(), ix.accounts.size()) << what;
    for (std::size_t a = 0; a < ix.accounts.size(); ++a) {
      EXPECT_EQ(after.back().accounts[a].key, ix.accounts[a].key) << what;
      if (ix.accounts[a].is_writable) EXPECT_TRUE(after.back().accounts[a].writable) << what;
    }
    EXPECT_EQ(edited.instructions().back().data, ix.data) << what;
    EXPECT_EQ(edited.fee_payer(), f.tx.fee_payer()) << what;
    EXPECT_EQ(edited.required_signers(), f.tx.required_signers()) << what;
    EXPECT_EQ(edited.recent_blockhash(), f.tx.recent_blockhash()) << what;
    EXPECT_EQ(edited.version(), f.tx.version()) << what;
    ASSERT_EQ(edited.address_table_lookups().size(), f.tx.address_table_lookups().size()) << what;
    for (std::size_t l = 0; l < f.tx.address_table_lookups().size(); ++l) {
      EXPECT_EQ(edited.address_table_lookups()[l].writable_indexes, f.tx.address_table_lookups()[l].writable_indexes);
      EXPECT_EQ(edited.address_table_lookups()[l].readonly_indexes, f.tx.address_table_lookups()[l].readonly_indexes);
    }
    const std::vector<MessageAccount> all = message_accounts(edited, f.tables);
    EXPECT_FALSE(all.at(edited.instructions().back().program_id_index).writable) << what << ": the program read-only";
  }
}

TEST(MessageEdit, AnAddedInstructionTheMessageCannotCarryIsRefused) {
  const Transaction tx = fixture("v0_with_lookups").tx;
  const PublicKey stranger = key("9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin");
  // Another signature would be needed: the wallet signs alone.
  EXPECT_THROW(with_appended_instruction(tx, system_transfer(stranger, tx.fee_payer(), 1)), TransactionError);
  // Past the largest transaction the network takes.
  const Instruction big{key(system_program_id), {}, std::vector<std::uint8_t>(max_transaction_size, 1)};
  EXPECT_THROW(with_appended_instruction(tx, big), TransactionError);
}

}  // namespace
}  // namespace krv::solana
