// Changing a service's message before signing: the message encoded again from its parts
// is the one web3.js wrote, and an instruction's new data changes those bytes alone.

#include "engine/solana/message_edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/solana/base64.h"
#include "unit/solana/solana_fixtures.h"

namespace krv::solana {
namespace {

using testing::transaction_fixture;

Transaction web3js_transaction(const char* name) {
  return Transaction::parse(base64_decode(transaction_fixture(name).at("unsigned_base64").get<std::string>()));
}

TEST(MessageEdit, EncodesLegacyAndV0MessagesAsWeb3JsWroteThem) {
  for (const char* name : {"legacy_transfer", "two_signers_wallet_second", "v0_with_lookups"}) {
    SCOPED_TRACE(name);
    const Transaction tx = web3js_transaction(name);
    EXPECT_EQ(encode_unsigned(tx.version(), tx.header(), tx.account_keys(), tx.recent_blockhash(), tx.instructions(),
                              tx.address_table_lookups()),
              tx.serialize());
  }
}

TEST(MessageEdit, NewDataChangesThatInstructionAndEmptiesTheSignatures) {
  for (const char* name : {"two_signers_wallet_second", "v0_with_lookups"}) {
    SCOPED_TRACE(name);
    const Transaction tx = web3js_transaction(name);
    const std::size_t last = tx.instructions().size() - 1;
    std::vector<std::uint8_t> data = tx.instructions()[last].data;
    ASSERT_FALSE(data.empty());
    data.front() ^= 0xff;
    const Transaction edited = with_instruction_data(tx, last, data);
    EXPECT_EQ(edited.instructions()[last].data, data);
    for (std::size_t i = 0; i < last; ++i) EXPECT_EQ(edited.instructions()[i].data, tx.instructions()[i].data);
    EXPECT_EQ(edited.account_keys(), tx.account_keys());
    EXPECT_EQ(edited.recent_blockhash(), tx.recent_blockhash());
    EXPECT_EQ(edited.address_table_lookups().size(), tx.address_table_lookups().size());
    EXPECT_EQ(edited.message_bytes().size(), tx.message_bytes().size());
    for (std::size_t i = 0; i < edited.required_signatures(); ++i) EXPECT_FALSE(edited.is_signed(i));
    // The same length: the message differs in that one byte.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < tx.message_bytes().size(); ++i)
      differing += edited.message_bytes()[i] != tx.message_bytes()[i];
    EXPECT_EQ(differing, 1u);
  }
  EXPECT_THROW(with_instruction_data(web3js_transaction("legacy_transfer"), 99, {}), TransactionError);
}

}  // namespace
}  // namespace krv::solana
