#pragma once
// Market data: the most liquid DexScreener pair of a token, and its Jupiter price.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace krv {

struct Engine;

// The most liquid pair of `mint` as the service's JSON object, or nothing.
// Look-ups share requests under DexScreener's rate limit. Never throws.
boost::asio::awaitable<std::optional<nlohmann::json>> fetch_dex_data(Engine& engine, const std::string& mint);

// The token's current price from Jupiter, or nothing. Never throws.
boost::asio::awaitable<std::optional<double>> get_price(Engine& engine, const std::string& mint);

}  // namespace krv
