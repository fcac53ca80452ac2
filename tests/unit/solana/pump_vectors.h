#pragma once

// The pump vectors made by the owner's SDK (tests/fixtures/pump/make-vectors.mjs, kept equal
// to what the SDK gives by the fixtures.pump_vectors test), and the real mainnet fixtures
// beside them (tests/fixtures/real).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/solana/bonding_curve.h"
#include "engine/solana/keypair.h"
#include "engine/solana/pump_fees.h"

namespace krv::solana::testing {

inline nlohmann::json read_tests_json(const std::filesystem::path& relative) {
  std::ifstream in(std::filesystem::path(KRV_TESTS_DIR) / relative);
  if (!in) throw std::runtime_error("cannot open tests/" + relative.string());
  return nlohmann::json::parse(in);
}

inline const nlohmann::json& pump_vectors() {
  static const nlohmann::json loaded = read_tests_json("fixtures/pump/vectors.json");
  return loaded;
}

// The vectors write u64 and u128 values as decimal text; a value beyond `max` is nothing.
inline std::optional<unsigned __int128> decimal(const std::string& text,
                                                unsigned __int128 max = ~static_cast<unsigned __int128>(0)) {
  if (text.empty()) throw std::invalid_argument("empty decimal");
  unsigned __int128 value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') throw std::invalid_argument("not a decimal: " + text);
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

inline std::uint64_t u64(const nlohmann::json& text) {
  const auto value = decimal(text.get<std::string>(), std::numeric_limits<std::uint64_t>::max());
  if (!value) throw std::invalid_argument("beyond a u64: " + text.get<std::string>());
  return static_cast<std::uint64_t>(*value);
}

inline std::vector<PublicKey> keys(const nlohmann::json& list) {
  std::vector<PublicKey> out;
  for (const auto& key : list) out.push_back(public_key_from_base58(key.get<std::string>()));
  return out;
}

inline Fees fees_from(const nlohmann::json& j) {
  return Fees{.lp_bps = u64(j.at("lp_bps")),
              .protocol_bps = u64(j.at("protocol_bps")),
              .creator_bps = u64(j.at("creator_bps"))};
}

inline std::vector<FeeTier> tiers_from(const nlohmann::json& list) {
  std::vector<FeeTier> tiers;
  for (const auto& t : list) {
    tiers.push_back({.market_cap_threshold = *decimal(t.at("market_cap_threshold").get<std::string>()),
                     .fees = fees_from(t.at("fees"))});
  }
  return tiers;
}

inline FeeConfig fee_config_from(const nlohmann::json& j) {
  return FeeConfig{.flat_fees = fees_from(j.at("flat_fees")),
                   .fee_tiers = tiers_from(j.at("fee_tiers")),
                   .stable_fee_tiers = tiers_from(j.at("stable_fee_tiers")),
                   .exotic_flat_fees = fees_from(j.at("exotic_flat_fees"))};
}

inline GlobalFees global_fees_from(const nlohmann::json& j) {
  return GlobalFees{.fee_basis_points = u64(j.at("fee_basis_points")),
                    .creator_fee_basis_points = u64(j.at("creator_fee_basis_points")),
                    .creator_fee_configurable = j.at("creator_fee_configurable").get<bool>()};
}

// A curve as the SDK decodes it, which writes a creator the account lacks as the default key.
inline BondingCurve curve_from(const nlohmann::json& j) {
  BondingCurve curve;
  curve.virtual_token_reserves = u64(j.at("virtual_token_reserves"));
  curve.virtual_sol_reserves = u64(j.at("virtual_quote_reserves"));
  curve.real_token_reserves = u64(j.at("real_token_reserves"));
  curve.real_sol_reserves = u64(j.at("real_quote_reserves"));
  curve.token_total_supply = u64(j.at("token_total_supply"));
  curve.complete = j.at("complete").get<bool>();
  curve.creator = public_key_from_base58(j.at("creator").get<std::string>());
  curve.is_mayhem_mode = j.at("is_mayhem_mode").get<bool>();
  curve.is_cashback_coin = j.at("is_cashback_coin").get<bool>();
  curve.quote_mint = public_key_from_base58(j.at("quote_mint").get<std::string>());
  curve.sol_paired = curve.quote_mint == PublicKey{};
  curve.creator_fee_bps = u64(j.at("creator_fee_bps"));
  curve.can_edit_creator_fee = j.at("can_edit_creator_fee").get<bool>();
  curve.is_holder_reward = j.at("is_holder_reward").get<bool>();
  return curve;
}

}  // namespace krv::solana::testing
