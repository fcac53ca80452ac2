// The accounts a message names, with its lookup tables read as the chain stores them,
// and the transactions the engine builds itself, against @solana/web3.js's own forms.

#include "engine/solana/message_accounts.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engine/solana/base58.h"
#include "engine/solana/base64.h"
#include "engine/solana/instructions.h"
#include "engine/solana/keypair.h"
#include "engine/solana/programs.h"
#include "engine/solana/transaction.h"
#include "unit/solana/solana_fixtures.h"

namespace krv::solana {
namespace {

using testing::transaction_fixture;

std::vector<std::uint8_t> bytes_of(const nlohmann::json& base64) { return base64_decode(base64.get<std::string>()); }

TEST(MessageAccounts, ResolveLookupTablesInWeb3jsOrderAndRating) {
  const auto& fixture = transaction_fixture("v0_with_lookups");
  const Transaction tx = Transaction::parse(bytes_of(fixture.at("unsigned_base64")));
  std::vector<std::vector<PublicKey>> tables;
  for (const auto& table : fixture.at("lookup_tables")) tables.push_back(lookup_table_addresses(bytes_of(table.at("data_base64"))));

  const std::vector<MessageAccount> accounts = message_accounts(tx, tables);
  const auto& expected = fixture.at("resolved_accounts");
  ASSERT_EQ(accounts.size(), expected.size());
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(base58_encode(accounts[i].key), expected[i].at("key").get<std::string>());
    EXPECT_EQ(accounts[i].writable, expected[i].at("writable").get<bool>());
  }
}

TEST(MessageAccounts, RefuseTablesTheMessageCannotUse) {
  const auto& fixture = transaction_fixture("v0_with_lookups");
  const Transaction tx = Transaction::parse(bytes_of(fixture.at("unsigned_base64")));
  std::vector<std::uint8_t> data = bytes_of(fixture.at("lookup_tables")[0].at("data_base64"));
  const std::vector<PublicKey> table_a = lookup_table_addresses(data);
  const std::vector<PublicKey> table_b = lookup_table_addresses(bytes_of(fixture.at("lookup_tables")[1].at("data_base64")));

  EXPECT_THROW(message_accounts(tx, std::vector<std::vector<PublicKey>>{table_a}), TransactionError);  // a table not read
  const std::vector<PublicKey> short_b(table_b.begin(), table_b.begin() + 2);  // index 4 is past its end
  EXPECT_THROW(message_accounts(tx, std::vector<std::vector<PublicKey>>{table_a, short_b}), TransactionError);

  std::vector<std::uint8_t> uninitialized = data;
  uninitialized[0] = 0;
  EXPECT_THROW(lookup_table_addresses(uninitialized), TransactionError);
  EXPECT_THROW(lookup_table_addresses(std::span(data).first(55)), TransactionError);
  EXPECT_THROW(lookup_table_addresses(std::span(data).first(data.size() - 1)), TransactionError);
  EXPECT_TRUE(lookup_table_addresses(std::span(data).first(lookup_table_meta_size)).empty());
}

TEST(BuiltTransactions, TheCloseOfAnAccountIsWeb3jsMessageByteForByte) {
  const auto& fixture = transaction_fixture("close_account");
  const Keypair wallet = load_keypair_text(testing::fixtures().at("keypair").at("secret_base58").get<std::string>());
  const std::array instructions = {close_token_account(public_key_from_base58(fixture.at("closed_account").get<std::string>()),
                                                       wallet.public_key(), wallet.public_key(),
                                                       public_key_from_base58(token_program_id))};
  Transaction tx = build_transaction(wallet.public_key(), public_key_from_base58(fixture.at("recent_blockhash").get<std::string>()),
                                     instructions);
  EXPECT_EQ(tx.message_bytes(), bytes_of(fixture.at("message_base64")));
  EXPECT_EQ(tx.serialize(), bytes_of(fixture.at("unsigned_base64")));
  tx.sign(wallet);
  EXPECT_EQ(tx.id(), fixture.at("wallet_signature_base58").get<std::string>());
}

}  // namespace
}  // namespace krv::solana
