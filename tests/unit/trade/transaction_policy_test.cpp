// Which top-level instructions a service's transaction may ask the wallet to sign,
// and what it may pay the network, on transactions built here.

#include "engine/trade/transaction_policy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/solana/base58.h"
#include "engine/solana/instructions.h"
#include "engine/solana/programs.h"

namespace krv {
namespace {

using solana::AccountMeta;
using solana::Instruction;
using solana::PublicKey;

PublicKey key(std::string_view text) { return solana::public_key_from_base58(text); }
PublicKey labelled(std::uint8_t n) {
  PublicKey k{};
  k.fill(n);
  return k;
}

const PublicKey kWallet = key("B8UwBUUnKwCyKuGMbFKWaG7exYdDk2ozZrPg72NyVbfj");
const PublicKey kAttacker = labelled(9);
const PublicKey kSold = labelled(1);   // the account a sale's tokens leave from
const PublicKey kOther = labelled(2);  // another position's token account
const PublicKey kMint = labelled(3);

std::vector<std::uint8_t> u32_then(std::uint32_t index, std::vector<std::uint8_t> rest = {}) {
  std::vector<std::uint8_t> data(4);
  std::memcpy(data.data(), &index, 4);
  data.insert(data.end(), rest.begin(), rest.end());
  return data;
}

Instruction system(std::uint32_t index, std::vector<AccountMeta> accounts) {
  return {key(solana::system_program_id), std::move(accounts), u32_then(index, std::vector<std::uint8_t>(8, 1))};
}
Instruction token(std::uint8_t index, std::vector<AccountMeta> accounts, std::string_view program = solana::token_program_id) {
  std::vector<std::uint8_t> data{index};
  data.insert(data.end(), 8, 1);
  return {key(program), std::move(accounts), data};
}
Instruction compute_budget(std::uint8_t index, std::uint64_t value) {
  std::vector<std::uint8_t> data{index};
  const std::size_t width = index == 3 ? 8 : 4;
  data.resize(1 + width);
  std::memcpy(data.data() + 1, &value, width);
  return {key(solana::compute_budget_program_id), {}, data};
}
Instruction associated_create(const PublicKey& funder, const PublicKey& owner) {
  return {key(solana::associated_token_program_id),
          {{funder, true, true}, {labelled(4), false, true}, {owner, false, false}, {kMint, false, false}},
          {1}};
}
Instruction trade(std::string_view program) {
  return {key(program), {{kWallet, true, true}, {kSold, false, true}, {kMint, false, false}}, {1, 2, 3}};
}

AccountMeta w(const PublicKey& k) { return {k, false, true}; }
AccountMeta signer(const PublicKey& k) { return {k, true, true}; }

std::optional<std::string> refusal(std::vector<Instruction> instructions, bool sale = true) {
  const solana::Transaction tx = solana::build_transaction(kWallet, labelled(7), instructions);
  const std::vector<solana::MessageAccount> accounts = solana::message_accounts(tx, {});
  TradeIntent intent{kWallet, sale ? std::optional(kSold) : std::nullopt};
  return instruction_refusal(tx, accounts, intent);
}

TEST(TransactionPolicy, ABuyOrASaleAsTheServicesBuildThemPasses) {
  const std::vector<std::vector<Instruction>> allowed = {
      // The trade service's buy: compute budget, the wallet's own token account, the curve.
      {compute_budget(2, 200'000), compute_budget(3, 5'000), associated_create(kWallet, kWallet),
       trade(solana::pump_program_id)},
      // Jupiter's sale: wrapped SOL opened, the route, wrapped SOL closed back to the wallet.
      {compute_budget(2, 300'000), compute_budget(3, 1'000), associated_create(kWallet, kWallet),
       trade(solana::jupiter_aggregator_program_id), token(17, {w(labelled(5))}),
       token(9, {w(labelled(5)), w(kWallet), signer(kWallet)})},
      // A migrated token's pool, a fee the wallet pays, tokens sent from the account sold.
      {trade(solana::pump_amm_program_id), system(2, {signer(kWallet), w(kAttacker)}),
       token(3, {w(kSold), w(labelled(6)), signer(kWallet)}), token(12, {w(kSold), w(kMint), w(labelled(6)), signer(kWallet)},
                                                                 solana::token_2022_program_id)},
  };
  for (std::size_t i = 0; i < allowed.size(); ++i) EXPECT_EQ(refusal(allowed[i]), std::nullopt) << i;
}

TEST(TransactionPolicy, AnythingElseIsRefusedByName) {
  struct Case {
    const char* name;
    std::vector<Instruction> instructions;
    std::string refusal;
    bool sale = true;
  };
  const std::string tail = ", which a trade does not need; not signed";
  const std::vector<Case> cases = {
      {"the wallet assigned to another program", {system(1, {signer(kWallet)})},
       "the transaction calls the System program's Assign" + tail},
      {"data allocated in the wallet", {system(8, {signer(kWallet)})},
       "the transaction calls the System program's Allocate" + tail},
      {"a durable nonce advanced", {system(4, {w(labelled(8)), {labelled(10), false, false}, signer(kWallet)}),
                                    trade(solana::pump_program_id)},
       "the transaction calls the System program's AdvanceNonceAccount" + tail},
      {"a transfer the wallet does not fund", {system(2, {w(kOther), w(kAttacker), signer(kWallet)})},
       "the transaction makes a System program Transfer the wallet does not fund; not signed"},
      {"a delegate approved on another position", {token(4, {w(kOther), {kAttacker, false, false}, signer(kWallet)})},
       "the transaction calls the Token program's Approve" + tail},
      {"an authority changed", {token(6, {w(kOther), signer(kWallet)}, solana::token_2022_program_id)},
       "the transaction calls the Token-2022 program's SetAuthority" + tail},
      {"tokens taken from another position", {token(3, {w(kOther), w(kAttacker), signer(kWallet)})},
       "the transaction makes the Token program's Transfer out of " + solana::base58_encode(kOther) +
           ", an account this trade does not sell from; not signed"},
      {"tokens taken on a buy", {token(12, {w(kSold), w(kMint), w(kAttacker), signer(kWallet)})},
       "the transaction makes the Token program's TransferChecked out of " + solana::base58_encode(kSold) +
           ", an account this trade does not sell from; not signed",
       false},
      {"rent closed to someone else", {token(9, {w(kOther), w(kAttacker), signer(kWallet)})},
       "the transaction closes a token account whose rent does not come back to the wallet; not signed"},
      {"an account opened for someone else", {associated_create(kWallet, kAttacker)},
       "the transaction creates a token account that is not the wallet's own; not signed"},
      {"tokens minted or burnt", {token(8, {w(kSold), w(kMint), signer(kWallet)})},
       "the transaction calls the Token program's Burn" + tail},
      {"an unknown program", {trade(solana::pump_program_id), {kAttacker, {w(kWallet)}, {}}},
       "the transaction calls program " + solana::base58_encode(kAttacker) + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.instructions, c.sale), c.refusal);
  }
}

TEST(TransactionPolicy, TheNetworkFeeIsTheSignaturesAndTheComputeBudgetsPriority) {
  struct Case {
    const char* name;
    std::vector<Instruction> instructions;
    std::uint64_t fee;
  };
  const std::vector<Case> cases = {
      {"no compute budget", {trade(solana::pump_program_id)}, 5'000},
      {"limit and price", {compute_budget(2, 200'000), compute_budget(3, 5'000), trade(solana::pump_program_id)},
       5'000 + 1'000},
      {"rounded up", {compute_budget(2, 3), compute_budget(3, 1), trade(solana::pump_program_id)}, 5'001},
      // Without a limit each other instruction is allowed 200,000 units.
      {"price alone", {compute_budget(3, 1'000'000), trade(solana::pump_program_id), trade(solana::pump_program_id)},
       5'000 + 400'000},
      {"a limit past the runtime's most", {compute_budget(2, 5'000'000), compute_budget(3, 1'000'000)},
       5'000 + 1'400'000},
      {"a price no wallet could pay", {compute_budget(2, 1'400'000), compute_budget(3, UINT64_MAX)}, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(network_fee_lamports(solana::build_transaction(kWallet, labelled(7), c.instructions)), c.fee);
  }
}

}  // namespace
}  // namespace krv
