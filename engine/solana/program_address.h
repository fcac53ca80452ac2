#pragma once
// Program-derived addresses: the token account a wallet holds a mint in is found
// from the wallet, the token program and the mint alone; a token's bonding curve
// from its mint.

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/solana/keypair.h"
#include "engine/solana/programs.h"

namespace krv::solana {


// Whether the 32 bytes decode to a point of the ed25519 curve, as the runtime decides
// it: any y (its top bit is x's sign) for which x² = (y² − 1)/(d·y² + 1) has a root.
bool is_on_curve(const PublicKey& key);

struct ProgramAddress {
  PublicKey address{};
  std::uint8_t bump = 0;
};

// The first address off the curve of sha256(seeds ‖ bump ‖ program ‖ "ProgramDerivedAddress"),
// trying the bump from 255 down to 1. Throws std::invalid_argument for more than 15 seeds
// or a seed over 32 bytes, and std::runtime_error when no bump gives one.
ProgramAddress find_program_address(std::span<const std::span<const std::uint8_t>> seeds, const PublicKey& program);

// The associated token account of `owner` for `mint` under `token_program` (the
// classic Token program or Token-2022).
PublicKey associated_token_address(const PublicKey& owner, const PublicKey& mint, const PublicKey& token_program);

// The pump program's bonding-curve account of `mint`: seeds ["bonding-curve", mint].
PublicKey bonding_curve_address(const PublicKey& mint);

}  // namespace krv::solana
