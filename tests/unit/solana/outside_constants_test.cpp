// The addresses of the outside world the engine names, each against the value its owner
// publishes. A wrong one here costs every live trade (a token account no real
// transaction names, a program the checks before signing do not know).

#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "engine/solana/base58.h"
#include "engine/solana/programs.h"

namespace krv::solana {
namespace {

struct Published {
  std::string_view ours;
  const char* value;
  const char* source;
};

TEST(OutsideConstants, ProgramIdsAreTheOwnersPublishedOnes) {
  const Published table[] = {
      {system_program_id, "11111111111111111111111111111111",
       "solana-program, system_program::ID; solana.com docs, Programs"},
      {compute_budget_program_id, "ComputeBudget111111111111111111111111111111",
       "solana-program, compute_budget::ID; solana.com docs, Compute budget"},
      {token_program_id, "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA", "@solana/spl-token, constants.ts TOKEN_PROGRAM_ID"},
      {token_2022_program_id, "TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb",
       "@solana/spl-token, constants.ts TOKEN_2022_PROGRAM_ID"},
      {associated_token_program_id, "ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL",
       "@solana/spl-token, constants.ts ASSOCIATED_TOKEN_PROGRAM_ID; pump-public-docs idl/pump.json"},
      {address_lookup_table_program_id, "AddressLookupTab1e1111111111111111111111111",
       "solana-program, sdk/program/src/address_lookup_table/mod.rs: program::declare_id!; "
       "@solana/web3.js, src/programs/address-lookup-table/index.ts AddressLookupTableProgram.programId"},
      {jupiter_aggregator_program_id, "JUP6LkbZbjS1jKKwapdHNy74zcZ3tLUZoi5QNyVTaV4",
       "Jupiter developer docs, Swap API: the aggregator v6 program"},
      {pump_program_id, "6EF8rrecthR5Dkzon8Nwu78hRvfCKubJ14M5uBEwF6P", "pump-public-docs, idl/pump.json \"address\""},
      {pump_amm_program_id, "pAMMBay6oceH9fJKBRHGP5D4bD4sWpmSwMn52FMfXEA",
       "pump-public-docs, idl/pump_amm.json \"address\""},
      {pump_fee_program_id, "pfeeUxB6jkeY1Hxd7CsFCAjcbHA9rWtchMGdZ6VojVZ",
       "@pump-fun/pump-sdk 2.0.0, src/idl/pump_fees.json \"address\" and sdk.ts PUMP_FEE_PROGRAM_ID"},
      {wrapped_sol_mint, "So11111111111111111111111111111111111111112", "@solana/spl-token, constants.ts NATIVE_MINT"},
      {token_2022_native_mint, "9pan9bMn5HatX4EJdBwg9VgCa7Uz5HL8N1m5D3NdXejP",
       "@solana/spl-token, constants.ts NATIVE_MINT_2022; @pump-fun/pump-sdk, fees.ts SOL_LIKE_QUOTE_MINTS"},
      {usdc_mint, "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",
       "@pump-fun/pump-sdk, fees.ts STABLE_QUOTE_MINTS (USDC, Circle's mainnet mint)"},
  };
  for (const Published& p : table) {
    EXPECT_EQ(p.ours, p.value) << p.source;
    EXPECT_TRUE(is_address(p.value)) << p.value;
  }
}

TEST(OutsideConstants, BlockEngineTipAccountsAreTheMainnetOnesJitoPublishes) {
  // Jito's docs, "Low Latency Transaction Send" (docs.jito.wtf/lowlatencytxnsend, source
  // jito-labs/jito-docs docs/source/lowlatencytxnsend.md), getTipAccounts' response example,
  // in the order it lists them; and "Jito enforces a minimum tip of 1000 lamports".
  constexpr std::array<const char*, 8> published = {
      "96gYZGLnJYVFmbjzopPSU6QiEV5fGqZNyN9nmNhvrZU5", "HFqU5x63VTqvQss8hp11i4wVV8bD44PvwucfZ2bU7gRe",
      "Cw8CFyM9FkoMi7K7Crf6HNQqf4uEMzpKw6QNghXLvLkY", "ADaUMid9yfUytqMBgopwjb2DTLSokTSzL1zt6iGPaS49",
      "DfXygSm4jCyNCybVYYK6DwvWqjKee8pbDmJGcLWNDXjh", "ADuUkR4vqLUMWXxW9gh6D6L8pMSawimctcNZ5pGwDcEt",
      "DttWaMuVvTiduZRnguLF7jNxTgiMBZ1hyAumKUiL2KRL", "3AVi9Tg9Uo68tJfuvoKvqKNWKkC5wPdSSdeBnizKZ6jT"};
  ASSERT_EQ(jito_tip_accounts.size(), published.size());
  for (std::size_t i = 0; i < published.size(); ++i) {
    EXPECT_EQ(jito_tip_accounts[i], published[i]);
    EXPECT_TRUE(is_address(published[i])) << published[i];
  }
  EXPECT_EQ(jito_min_tip_lamports, 1000u);
}

}  // namespace
}  // namespace krv::solana
