#pragma once
// The market as trading sees it: a token's most liquid pair and its price, or
// nothing after a warning record when the service failed.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace krv {

struct Engine;

// The most liquid DexScreener pair of `mint`, or nothing (none yet, or a warning
// when the look-up failed). Throws only when cancelled.
boost::asio::awaitable<std::optional<nlohmann::json>> fetch_dex_data(Engine& engine, const std::string& mint);

// The token's current price from Jupiter, or nothing after a warning. Throws only when cancelled.
boost::asio::awaitable<std::optional<double>> get_price(Engine& engine, const std::string& mint);

}  // namespace krv
