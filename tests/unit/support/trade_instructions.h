#pragma once
// Trade instructions as the services build them, for tests of what the engine signs: the
// pump program's and the pump AMM's buys and sales, and Jupiter's route, laid out as
// their IDLs say (the readers themselves are pinned against the owners' SDK vectors in
// tests/unit/solana). Accounts the tests do not care about are filled with labels.

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/solana/base58.h"
#include "engine/solana/instructions.h"
#include "engine/solana/program_address.h"
#include "engine/solana/programs.h"

namespace krv::unit {

inline solana::PublicKey labelled_key(std::uint8_t n) {
  solana::PublicKey k{};
  k.fill(n);
  return k;
}

inline void put_u64(std::vector<std::uint8_t>& data, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline std::vector<std::uint8_t> with_discriminator(const std::array<std::uint8_t, 8>& discriminator) {
  return {discriminator.begin(), discriminator.end()};
}

inline constexpr std::array<std::uint8_t, 8> kPumpBuy = {102, 6, 61, 18, 1, 218, 235, 234};
inline constexpr std::array<std::uint8_t, 8> kPumpBuyExactSolIn = {56, 252, 116, 8, 158, 223, 205, 95};
inline constexpr std::array<std::uint8_t, 8> kPumpSell = {51, 230, 133, 164, 1, 127, 131, 173};
inline constexpr std::array<std::uint8_t, 8> kPumpCreate = {24, 30, 200, 40, 5, 28, 7, 119};
inline constexpr std::array<std::uint8_t, 8> kJupiterRoute = {229, 23, 203, 151, 122, 227, 173, 42};

// The wallet's associated token account of `mint` under the Token program.
inline solana::PublicKey associated(const solana::PublicKey& wallet, const solana::PublicKey& mint) {
  return solana::associated_token_address(wallet, mint, solana::public_key_from_base58(solana::token_program_id));
}

inline solana::PublicKey wrapped_sol_account(const solana::PublicKey& wallet) {
  return associated(wallet, solana::public_key_from_base58(solana::wrapped_sol_mint));
}

// The pump program's legacy trade: `discriminator`, two u64 arguments, and the 16
// accounts of its IDL (mint 2, the user's token account 5, the user 6).
inline solana::Instruction pump_trade(const std::array<std::uint8_t, 8>& discriminator, const solana::PublicKey& wallet,
                                      const solana::PublicKey& mint, const solana::PublicKey& user_account,
                                      std::uint64_t first, std::uint64_t second, bool track_volume = true) {
  std::vector<std::uint8_t> data = with_discriminator(discriminator);
  put_u64(data, first);
  put_u64(data, second);
  if (track_volume && discriminator != kPumpSell) data.push_back(0);
  solana::Instruction ix{solana::public_key_from_base58(solana::pump_program_id), {}, data};
  for (std::uint8_t i = 0; i < 16; ++i) {
    solana::PublicKey account = labelled_key(static_cast<std::uint8_t>(100 + i));
    if (i == 2) account = mint;
    if (i == 5) account = user_account;
    if (i == 6) account = wallet;
    ix.accounts.push_back({account, i == 6, i == 1 || i == 3 || i == 4 || i == 5 || i == 6 || i == 9 || i == 13});
  }
  return ix;
}

inline solana::Instruction pump_buy(const solana::PublicKey& wallet, const solana::PublicKey& mint,
                                    std::uint64_t tokens, std::uint64_t max_sol_cost) {
  return pump_trade(kPumpBuy, wallet, mint, associated(wallet, mint), tokens, max_sol_cost);
}

inline solana::Instruction pump_sell(const solana::PublicKey& wallet, const solana::PublicKey& mint,
                                     const solana::PublicKey& account, std::uint64_t tokens,
                                     std::uint64_t min_sol_output) {
  return pump_trade(kPumpSell, wallet, mint, account, tokens, min_sol_output);
}

// Jupiter's `route`: one step (the IDL's first swap, which carries no arguments), the
// amounts; accounts: token program, the user, its source and destination accounts, no
// destination account (the program), the destination mint, no platform fee account,
// the event authority, the program.
inline solana::Instruction jupiter_route(const solana::PublicKey& wallet, const solana::PublicKey& source,
                                         const solana::PublicKey& destination, const solana::PublicKey& destination_mint,
                                         std::uint64_t in_amount, std::uint64_t quoted_out, std::uint16_t slippage_bps,
                                         std::uint8_t platform_fee_bps = 0) {
  std::vector<std::uint8_t> data = with_discriminator(kJupiterRoute);
  const std::vector<std::uint8_t> plan = {1, 0, 0, 0, /* swap */ 0, /* percent */ 100, /* in */ 0, /* out */ 1};
  data.insert(data.end(), plan.begin(), plan.end());
  put_u64(data, in_amount);
  put_u64(data, quoted_out);
  data.push_back(static_cast<std::uint8_t>(slippage_bps));
  data.push_back(static_cast<std::uint8_t>(slippage_bps >> 8));
  data.push_back(platform_fee_bps);
  const solana::PublicKey program = solana::public_key_from_base58(solana::jupiter_aggregator_program_id);
  solana::Instruction ix{program, {}, data};
  ix.accounts = {{solana::public_key_from_base58(solana::token_program_id), false, false},
                 {wallet, true, false},
                 {source, false, true},
                 {destination, false, true},
                 {program, false, false},
                 {destination_mint, false, false},
                 {program, false, false},
                 {labelled_key(77), false, false},
                 {program, false, false}};
  return ix;
}

// The System program's Transfer of `lamports` from `from` to `to`.
inline solana::Instruction transfer(const solana::PublicKey& from, const solana::PublicKey& to, std::uint64_t lamports) {
  std::vector<std::uint8_t> data{2, 0, 0, 0};
  put_u64(data, lamports);
  return {solana::public_key_from_base58(solana::system_program_id), {{from, true, true}, {to, false, true}}, data};
}

}  // namespace krv::unit
