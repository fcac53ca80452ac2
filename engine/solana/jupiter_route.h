#pragma once
// Jupiter aggregator v6's route instructions, read by its published IDL: the route plan
// step by step (each swap's own arguments), then the amounts the program holds the swap
// to. Used by trade_instructions.cpp.

#include <cstdint>
#include <span>

#include "engine/solana/keypair.h"
#include "engine/solana/trade_instructions.h"

namespace krv::solana {

// Reads one instruction of Jupiter's aggregator. Throws UnreadableTradeInstruction for
// anything but an exact-in route whose data reads to its end (an exact-out route, a
// token ledger route, a claim, an unknown discriminator or swap step), or too few accounts.
JupiterRoute read_jupiter_route(std::span<const std::uint8_t> data, std::span<const PublicKey> accounts);

}  // namespace krv::solana
