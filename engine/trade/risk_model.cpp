#include "engine/trade/risk_model.h"

#include <cmath>

#include <algorithm>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/base/settings.h"
#include "engine/text/format.h"
#include "engine/text/json_values.h"
#include "engine/trade/engine.h"
#include "engine/trade/market.h"

namespace krv {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

const json& liquidity_of(const json& pair) { return object_member(pair, "liquidity", "liquidity"); }
const json& volume_of(const json& pair) { return object_member(pair, "volume", "volume"); }
const json& txns_m5_of(const json& pair) {
  return object_member(object_member(pair, "txns", "txns"), "m5", "txns.m5");
}

}  // namespace

double risk_confidence(const TokenRisk& r, const Settings& s, const EngineProfile& p) {
  double c = 0.0;
  if (r.liquidity_usd >= s.MIN_LIQUIDITY)
    c += 25;
  else if (r.liquidity_usd >= s.MIN_LIQUIDITY * 0.7)
    c += 10;
  else
    c -= 20;
  if (r.volume_5m >= s.MIN_VOLUME_5M)
    c += 25;
  else if (r.volume_5m >= s.MIN_VOLUME_5M * 0.7)
    c += 10;
  else
    c -= 15;
  c += (r.creator_score - 50) * 0.3;
  if (r.bot_density > 80)
    c -= 30;
  else if (r.bot_density > 50)
    c -= 15;
  if (r.honeypot_flag) c -= 40;
  c *= p.risk_multiplier;
  return std::clamp(c, 0.0, 100.0);
}

namespace {

std::string reason_of(const TokenRisk& r, const EngineProfile& p) {
  std::string out = "Liq $" + text::thousands(r.liquidity_usd);
  out += " | Vol5m $" + text::thousands(r.volume_5m);
  out += " | Buys/Sells 5m: " + std::to_string(r.buyers) + "/" + std::to_string(r.sellers);
  out += " | CreatorScore " + text::fixed(r.creator_score, 1);
  out += " | BotDensity " + text::fixed(r.bot_density, 1) + "%";
  if (r.honeypot_flag) out += " | HoneypotHeuristic=TRUE";
  out += " | EngineRiskMult x" + text::fixed(p.risk_multiplier, 2);
  return out;
}

}  // namespace

double estimate_creator_score(const json& pair) {
  try {
    double liquidity = to_double(value_member(liquidity_of(pair), "usd"), "liquidity.usd");
    double volume_24h = to_double(value_member(volume_of(pair), "h24"), "volume.h24");
    double score = 40.0;
    if (liquidity > 20000)
      score += 20;
    else if (liquidity > 10000)
      score += 10;
    if (volume_24h > 200000)
      score += 20;
    else if (volume_24h > 50000)
      score += 10;
    return score;
  } catch (const std::exception&) {
    return 50.0;
  }
}

double estimate_bot_density(const json& pair) {
  try {
    const json& m5 = txns_m5_of(pair);
    double buys = to_double(value_member(m5, "buys"), "txns.m5.buys");
    double sells = to_double(value_member(m5, "sells"), "txns.m5.sells");
    if (buys + sells == 0) return 0.0;
    double ratio = buys / std::max(sells, 1.0);
    return std::min(100.0, std::max(0.0, (ratio - 1.0) * 10.0));
  } catch (const std::exception&) {
    return 0.0;
  }
}

bool local_honeypot_heuristic(const json& pair) {
  try {
    const json& m5 = txns_m5_of(pair);
    // The counts are compared as the service gives them: a count given as text is
    // not a number, so it never reaches 20 nor equals 0.
    const json& buys = value_member(m5, "buys");
    const json& sells = value_member(m5, "sells");
    auto numeric = [](const json& v) { return v.is_number() || v.is_boolean(); };
    auto number = [](const json& v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(); };
    if (!numeric(buys)) return false;
    if (number(buys) >= 20 && numeric(sells) && number(sells) == 0) return true;
    double liquidity = to_double(value_member(liquidity_of(pair), "usd"), "liquidity.usd");
    double volume_5m = to_double(value_member(volume_of(pair), "m5"), "volume.m5");
    return liquidity < 2000 && volume_5m > 5 * liquidity;
  } catch (const std::exception&) {
    return false;
  }
}

TokenRisk risk_from_pair(const Settings& settings, const EngineProfile& profile, const std::string& mint,
                         const json& pair) {
  // Read in this order so that the first unreadable value is the one reported.
  TokenRisk r;
  r.mint = mint;
  r.liquidity_usd = to_market_value(value_member(liquidity_of(pair), "usd"), "liquidity.usd");
  r.volume_5m = to_market_value(value_member(volume_of(pair), "m5"), "volume.m5");
  if (auto fdv = pair.find("fdv"); fdv != pair.end() && !fdv->is_null()) r.fdv = *fdv;
  const json& m5 = txns_m5_of(pair);
  r.buyers = to_market_count(value_member(m5, "buys"), "txns.m5.buys");
  r.sellers = to_market_count(value_member(m5, "sells"), "txns.m5.sells");
  r.creator_score = estimate_creator_score(pair);
  r.bot_density = estimate_bot_density(pair);
  r.honeypot_flag = local_honeypot_heuristic(pair);
  r.confidence = risk_confidence(r, settings, profile);
  r.reason = reason_of(r, profile);
  // SOL a token only from a pair of the mint against wrapped SOL.
  r.price_native = pair_price_sol(pair, mint, 0);
  return r;
}

asio::awaitable<std::optional<TokenRisk>> build_risk_model(Engine& e, const std::string& mint) {
  auto pair = co_await fetch_dex_data(e, mint);
  if (!pair || (pair->is_object() && pair->empty())) {
    e.log.info("[DEX] No pairs found for " + mint);
    co_return std::nullopt;
  }
  try {
    TokenRisk risk = risk_from_pair(e.settings, *e.ENGINE, mint, *pair);
    risk.assessed_at = e.clock.now();
    co_return risk;
  } catch (const std::invalid_argument& ex) {
    // A pair with a value that cannot be trusted is no pair yet: the schedule asks again.
    e.log.warning("[DEX] Unusable pair for " + mint + ": " + text::excerpt(ex.what()));
  }
  co_return std::nullopt;
}

std::optional<Filter> failed_filter(const Settings& s, const TokenRisk& r) {
  if (r.liquidity_usd < s.MIN_LIQUIDITY) return Filter::Liquidity;
  if (r.volume_5m < s.MIN_VOLUME_5M) return Filter::Volume;
  if (r.honeypot_flag) return Filter::Honeypot;
  if (r.bot_density > kMostBotDensity) return Filter::BotDensity;
  // Whatever the minimum: a confidence of 0 passes a minimum of 0.
  if (r.confidence < s.MIN_CONFIDENCE_TO_BUY) return Filter::Confidence;
  if (r.freeze_authority) return Filter::Freeze;
  return std::nullopt;
}

bool risk_passes(Engine& e, const TokenRisk& r) {
  const Settings& s = e.settings;
  const std::optional<Filter> failed = failed_filter(s, r);
  if (!failed) return true;
  const std::string mint = text::first6(r.mint);
  switch (*failed) {
    case Filter::Liquidity:
      e.log.info("[FILTER] Low liquidity – Skipped " + mint + " | Liq $" + text::thousands(r.liquidity_usd));
      break;
    case Filter::Volume:
      e.log.info("[FILTER] Low 5m volume – Skipped " + mint + " | Vol5m $" + text::thousands(r.volume_5m));
      break;
    case Filter::Honeypot:
      e.log.info("[FILTER] Honeypot heuristic triggered – Skipped " + mint);
      break;
    case Filter::BotDensity:
      e.log.info("[FILTER] High bot density (" + text::fixed(r.bot_density, 1) + "%) – Skipped " + mint);
      break;
    case Filter::Confidence:
      e.log.info("[FILTER] Confidence " + text::fixed(r.confidence, 1) + " < " + text::fixed(s.MIN_CONFIDENCE_TO_BUY, 1) +
                 " – Skipped " + mint);
      break;
    case Filter::Freeze:
      e.log.info("[FILTER] Freeze authority – Skipped " + mint);
      break;
  }
  return false;
}

}  // namespace krv
