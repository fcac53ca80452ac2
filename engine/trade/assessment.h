#pragma once
// The assessment of one new token: waits, market data on the retry schedule, the freeze test.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/trade/risk_model.h"

namespace krv {

struct Engine;
struct EngineProfile;

// The waits, in seconds, before each DexScreener look-up of a token that never gets a
// pair: the first wait, then the retry schedule for as long as the total stays within
// dex_max_wait. Its size is the most look-ups one token can cost.
std::vector<double> dex_lookup_waits(const EngineProfile& profile);

// A TokenRisk, or nothing when no pair came within the schedule; confidence 0 when the
// mint names a freeze authority or none could be read. Lets through the error of a pair
// value that cannot be read.
boost::asio::awaitable<std::optional<TokenRisk>> get_risk_with_retries(Engine& engine, const std::string& mint);

// What the freeze test found.
enum class FreezeCheck {
  None,        // the mint names no freeze authority
  Authority,   // it names one
  Unreadable,  // no read succeeded: the token is not bought on a guess
};

// Reads the mint account's freeze authority; a read that fails, or finds no account yet,
// is made again after each wait of dex_lookup_waits (a record each time).
boost::asio::awaitable<FreezeCheck> check_freeze_authority(Engine& engine, const std::string& mint);

}  // namespace krv
