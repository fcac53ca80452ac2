#pragma once
// A recorded market built in memory: candidates with a pair's figures and curve states
// at chosen prices, for replays whose outcome can be worked out by hand.

#include <cmath>
#include <string>

#include "engine/replay/recorded_market.h"
#include "engine/replay/settings_sets.h"
#include "engine/solana/bonding_curve.h"

namespace krv::replay::testing {

inline constexpr double kStart = 1'765'972'800;  // 2025-12-17 12:00:00 UTC

// A curve of a billion tokens at `price` SOL a token.
inline PricePoint curve_at(double at, double price) {
  PricePoint p;
  p.at = at;
  p.price = price;
  p.v_tokens = 1'000'000'000'000'000;
  p.v_sol = static_cast<std::uint64_t>(std::llround(price * 1e9 * 1e9));
  return p;
}

// Figures that earn a confidence of about 62 under the defaults.
inline TokenRisk good_risk(const std::string& mint) {
  TokenRisk r;
  r.mint = mint;
  r.liquidity_usd = 25'000;
  r.volume_5m = 20'000;
  r.buyers = 40;
  r.sellers = 12;
  r.creator_score = 80;
  r.bot_density = 23.3;
  return r;
}

inline Candidate candidate(const std::string& mint, double at, bool freeze_rejected = false) {
  Candidate c;
  c.mint = mint;
  c.assessed_at = at;
  c.risk = good_risk(mint);
  c.freeze_rejected = freeze_rejected;
  return c;
}

// The defaults with `changes` (decision keys as config.json writes them), tuned.
inline Settings settings_with(const nlohmann::ordered_json& changes) {
  nlohmann::ordered_json config = {{"min_confidence_score", 0}, {"session_start_hour_utc", 0},
                                   {"session_end_hour_utc", 0}};
  for (const auto& [key, value] : changes.items()) config[key] = value;
  return tuned_settings(config);
}

}  // namespace krv::replay::testing
