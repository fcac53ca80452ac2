#pragma once
// The risk model: a token's most liquid pair turned into a scored TokenRisk, and the filters.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace krv {

struct Engine;
struct Settings;
struct EngineProfile;

struct TokenRisk {
  std::string mint;
  double liquidity_usd = 0;
  double volume_5m = 0;
  std::int64_t buyers = 0;
  std::int64_t sellers = 0;
  std::optional<nlohmann::json> fdv;  // the pair's value, unchanged; nothing reads it
  double creator_score = 50.0;
  double bot_density = 0.0;
  bool honeypot_flag = false;
  bool freeze_authority = false;  // the mint can freeze holders' accounts: never bought
  double confidence = 0.0;
  std::string reason;
  std::optional<double> price_native;  // SOL a whole token, from a pair of the mint against wrapped SOL; else none
  double assessed_at = 0;              // when the pair was read (seconds since the epoch)
};

// One DexScreener look-up turned into a TokenRisk; nothing when there is no pair, or
// when a value of the pair cannot be read or is no usable market figure (a warning
// record naming the mint and the member).
boost::asio::awaitable<std::optional<TokenRisk>> build_risk_model(Engine& engine, const std::string& mint);

// The same from a pair already fetched (the computation alone). Throws
// std::invalid_argument naming the member whose value cannot be used.
TokenRisk risk_from_pair(const Settings& settings, const EngineProfile& profile, const std::string& mint,
                         const nlohmann::json& pair);

// The confidence the risk's market figures earn under `settings` and `profile` (0 to 100).
double risk_confidence(const TokenRisk& risk, const Settings& settings, const EngineProfile& profile);

double estimate_creator_score(const nlohmann::json& pair);
double estimate_bot_density(const nlohmann::json& pair);
bool local_honeypot_heuristic(const nlohmann::json& pair);

// The filters, in the order they are tried; a replay of a recording runs the same.
enum class Filter { Liquidity, Volume, Honeypot, BotDensity, Confidence, Freeze };
inline constexpr double kMostBotDensity = 85.0;

// The first filter `risk` fails under `settings`; nothing when it passes them all.
std::optional<Filter> failed_filter(const Settings& settings, const TokenRisk& risk);

// The filters; writes the line of the first that fails.
bool risk_passes(Engine& engine, const TokenRisk& risk);

}  // namespace krv
