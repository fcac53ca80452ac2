#pragma once
// The fees a trade on a pump bonding curve pays, as the chain sets them: the pump fee
// program's FeeConfig for the pump program (flat fees, tiers by market cap), else the
// pump Global account's rates, laid out by the owners' published IDLs (pump_fees.json,
// pump.json). Each part of a fee is rounded up, and the creator's part is paid only
// when the curve has a creator.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/solana/keypair.h"

namespace krv::solana {

struct BondingCurve;

struct Fees {
  std::uint64_t lp_bps = 0;
  std::uint64_t protocol_bps = 0;
  std::uint64_t creator_bps = 0;
};

struct FeeTier {
  unsigned __int128 market_cap_threshold = 0;  // lamports
  Fees fees;
};

// The fee program's FeeConfig account.
struct FeeConfig {
  Fees flat_fees;
  std::vector<FeeTier> fee_tiers;         // SOL-quoted curves, by market cap
  std::vector<FeeTier> stable_fee_tiers;  // stable-quoted curves
  Fees exotic_flat_fees;                  // other quotes
};

// What the pump Global account says of fees: the rates a curve pays when no FeeConfig
// is published, and whether a curve's own creator rate replaces the schedule's.
struct GlobalFees {
  std::uint64_t fee_basis_points = 0;
  std::uint64_t creator_fee_basis_points = 0;
  bool creator_fee_configurable = false;
};

// The fees the engine knows: the FeeConfig when it was read, and Global's.
struct CurveFees {
  std::optional<FeeConfig> config;
  GlobalFees global;
};

// The rates a curve trade pays now, in basis points of the SOL (quote) side.
struct CurveFeeRates {
  std::uint64_t protocol_bps = 0;
  std::uint64_t creator_bps = 0;  // 0 when the curve has no creator
  std::uint64_t total() const { return protocol_bps + creator_bps; }
};

// The addresses the engine reads: the pump program's Global, and the fee program's
// FeeConfig for the pump program (["fee_config", pump program] under the fee program).
PublicKey pump_global_address();
PublicKey pump_fee_config_address();

// The accounts' data read by their IDL layouts; nothing for data that is not one
// (another discriminator, too short).
std::optional<FeeConfig> decode_fee_config(std::span<const std::uint8_t> data);
std::optional<GlobalFees> decode_global_fees(std::span<const std::uint8_t> data);

// The fees as published when this was written (0.95 % protocol, 0.30 % creator on every
// SOL curve): what a replay uses when its recording holds none, and what the engine
// holds until the chain has been read.
CurveFees published_curve_fees();

// The rates `curve` pays now: the schedule the FeeConfig selects by the curve's quote
// mint and market cap (virtual quote × supply / virtual tokens, the supply taken as one
// billion tokens unless the curve is in mayhem mode), else Global's; the curve's own
// creator rate where Global lets it replace the schedule's; no creator part for a curve
// whose creator is the default key. Throws std::invalid_argument where a FeeConfig leaves no
// tier to choose: its SOL (or stable) tiers empty, or a curve without virtual tokens (it has
// migrated), which has no market cap.
CurveFeeRates curve_fee_rates(const CurveFees& fees, const BondingCurve& curve);

// One part of a fee: `amount` × `bps` / 10,000, rounded up.
std::uint64_t fee_part(std::uint64_t amount, std::uint64_t bps);

}  // namespace krv::solana
