#pragma once
// The market as trading sees it: a token's most liquid pair and its price, or
// nothing after a warning record when the service failed.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/solana/bonding_curve.h"

namespace krv {

struct Engine;

// The most liquid DexScreener pair of `mint`, or nothing (none yet, or a warning
// when the look-up failed). Throws only when cancelled.
boost::asio::awaitable<std::optional<nlohmann::json>> fetch_dex_data(Engine& engine, const std::string& mint);

// The token's current price from Jupiter, or nothing after a warning. Throws only when cancelled.
boost::asio::awaitable<std::optional<double>> get_price(Engine& engine, const std::string& mint);

// The usable priceUsd (text or number) of a DexScreener pair, or nothing.
std::optional<double> pair_price_usd(const nlohmann::json& pair);

// Jupiter's SOL price is read again once it is this old.
inline constexpr double kSolPriceLife = 30.0;

// The prices of `mints` in SOL a token, for the passes: Jupiter's (in USD, over its
// SOL price, read in the same request when it is older than kSolPriceLife), else the
// SOL price of the most liquid DexScreener pair. A mint neither prices is missing.
boost::asio::awaitable<std::map<std::string, double>> price_positions_in_sol(Engine& engine,
                                                                             std::vector<std::string> mints);

// Reads Jupiter's SOL price into TradingState::sol_usd when it is older than
// kSolPriceLife; a failure is one warning and keeps the last price.
boost::asio::awaitable<void> refresh_sol_price(Engine& engine);

// The bonding curve of `mint` as the chain holds it at confirmed; nothing when the
// pump program holds none there. Throws what the node's call throws.
boost::asio::awaitable<std::optional<solana::BondingCurve>> read_curve(Engine& engine, const std::string& mint);
// The same at processed: the newest state the node has, which a transaction sent now
// trades on. What a sale's floor is computed from: in a fall, confirmed lags behind it.
boost::asio::awaitable<std::optional<solana::BondingCurve>> read_newest_curve(Engine& engine, const std::string& mint);
// The curves of up to a hundred mints in one read, by mint; a mint without one is left out.
boost::asio::awaitable<std::map<std::string, solana::BondingCurve>> read_curves(Engine& engine,
                                                                             std::vector<std::string> mints);
// `mints` in batches of as many as one read of the node takes.
std::vector<std::vector<std::string>> in_read_batches(const std::vector<std::string>& mints);
// The same, with the slot the node read them at (0 when it did not say).
struct CurveState {
  solana::BondingCurve curve;
  std::uint64_t slot = 0;
};
boost::asio::awaitable<std::map<std::string, CurveState>> read_curve_states(Engine& engine,
                                                                          std::vector<std::string> mints);

// The fees the curve's trades pay, read from the chain (the fee program's FeeConfig and
// the pump Global account); a failed read is one warning and keeps what was known.
boost::asio::awaitable<void> refresh_curve_fees(Engine& engine);
// Reads them again every kCurveFeesLife seconds. Never returns.
inline constexpr std::chrono::seconds kCurveFeesLife{600};
boost::asio::awaitable<void> keep_curve_fees_fresh(Engine& engine);

// A DexScreener pair's price in SOL a token: its priceNative when the pair trades the
// mint against wrapped SOL, else its priceUsd over SOL's price (`sol_usd`, when sane);
// nothing otherwise.
std::optional<double> pair_price_sol(const nlohmann::json& pair, const std::string& mint, double sol_usd);

// A token's price in SOL at a buy: its bonding curve's, read from the chain at confirmed;
// else Jupiter's over the SOL price. Nothing after a warning when neither is known.
boost::asio::awaitable<std::optional<double>> entry_price_in_sol(Engine& engine, std::string mint);

}  // namespace krv
