#pragma once
// Market data: the most liquid DexScreener pair of a token, and its Jupiter price.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/services/dex_batcher.h"

namespace krv {

struct Engine;

// The most liquid pair of `mint` as the service's JSON object, or nothing.
// Look-ups share requests under DexScreener's rate limit. Never throws (but for
// cancellation).
boost::asio::awaitable<std::optional<nlohmann::json>> fetch_dex_data(Engine& engine, const std::string& mint);

// The token's current price from Jupiter, or nothing. Never throws (but for cancellation).
boost::asio::awaitable<std::optional<double>> get_price(Engine& engine, const std::string& mint);

// The engine's DexScreener batcher, created on first use.
DexBatcher& dex_batcher(Engine& engine);

// The pieces of the two look-ups, for tests.

// What a DexScreener answer (status and body) holds for every mint it was asked for.
DexAnswer read_dex_answer(int status, const std::string& body);

// The most liquid of the answer's pairs whose base or quote token is `mint` (the first
// of equals), or nothing. Throws std::invalid_argument for a pair that cannot be ranked.
std::optional<nlohmann::json> select_pair(const nlohmann::json& pairs, const std::string& mint);

// The price in a Jupiter answer: `data.price`, else the mint's own member's `usdPrice`.
// Throws for an answer without a readable price.
double read_price(const std::string& body, const std::string& mint);

}  // namespace krv
