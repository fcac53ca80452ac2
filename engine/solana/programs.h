#pragma once
// Addresses of the outside world that the engine names: the programs a trade through
// the trade service or Jupiter calls, and the wrapped SOL mint. Each is pinned by a
// test against its owner's published value (tests/unit/solana/outside_constants_test.cpp).

#include <array>
#include <cstdint>
#include <string_view>

namespace krv::solana {

inline constexpr std::string_view system_program_id = "11111111111111111111111111111111";
inline constexpr std::string_view compute_budget_program_id = "ComputeBudget111111111111111111111111111111";
inline constexpr std::string_view token_program_id = "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA";
inline constexpr std::string_view token_2022_program_id = "TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb";
inline constexpr std::string_view associated_token_program_id = "ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL";
inline constexpr std::string_view address_lookup_table_program_id = "AddressLookupTab1e1111111111111111111111111";
inline constexpr std::string_view jupiter_aggregator_program_id = "JUP6LkbZbjS1jKKwapdHNy74zcZ3tLUZoi5QNyVTaV4";
// Pump.fun's bonding curve, and the AMM its tokens move to when the curve completes.
inline constexpr std::string_view pump_program_id = "6EF8rrecthR5Dkzon8Nwu78hRvfCKubJ14M5uBEwF6P";
inline constexpr std::string_view pump_amm_program_id = "pAMMBay6oceH9fJKBRHGP5D4bD4sWpmSwMn52FMfXEA";
// The program whose FeeConfig sets the fees of pump curves and pools.
inline constexpr std::string_view pump_fee_program_id = "pfeeUxB6jkeY1Hxd7CsFCAjcbHA9rWtchMGdZ6VojVZ";

inline constexpr std::string_view wrapped_sol_mint = "So11111111111111111111111111111111111111112";
// The quote mints the pump fee program tells apart besides wrapped SOL: Token-2022's
// native mint (charged as SOL) and USDC (charged the stable tiers).
inline constexpr std::string_view token_2022_native_mint = "9pan9bMn5HatX4EJdBwg9VgCa7Uz5HL8N1m5D3NdXejP";
inline constexpr std::string_view usdc_mint = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";

// The block engine's tip accounts on mainnet: a transaction tips by a System transfer to
// one of them. The list has stayed the same since the block engine began publishing it.
inline constexpr std::array<std::string_view, 8> jito_tip_accounts = {
    "96gYZGLnJYVFmbjzopPSU6QiEV5fGqZNyN9nmNhvrZU5", "HFqU5x63VTqvQss8hp11i4wVV8bD44PvwucfZ2bU7gRe",
    "Cw8CFyM9FkoMi7K7Crf6HNQqf4uEMzpKw6QNghXLvLkY", "ADaUMid9yfUytqMBgopwjb2DTLSokTSzL1zt6iGPaS49",
    "DfXygSm4jCyNCybVYYK6DwvWqjKee8pbDmJGcLWNDXjh", "ADuUkR4vqLUMWXxW9gh6D6L8pMSawimctcNZ5pGwDcEt",
    "DttWaMuVvTiduZRnguLF7jNxTgiMBZ1hyAumKUiL2KRL", "3AVi9Tg9Uo68tJfuvoKvqKNWKkC5wPdSSdeBnizKZ6jT"};
// The least tip the block engine takes, in lamports.
inline constexpr std::uint64_t jito_min_tip_lamports = 1000;

}  // namespace krv::solana
