#pragma once
// The market as trading sees it: a token's most liquid pair and its price, or
// nothing after a warning record when the service failed.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace krv {

struct Engine;

// The most liquid DexScreener pair of `mint`, or nothing (none yet, or a warning
// when the look-up failed). Throws only when cancelled.
boost::asio::awaitable<std::optional<nlohmann::json>> fetch_dex_data(Engine& engine, const std::string& mint);

// The token's current price from Jupiter, or nothing after a warning. Throws only when cancelled.
boost::asio::awaitable<std::optional<double>> get_price(Engine& engine, const std::string& mint);

// The prices of every mint the monitor watches: Jupiter's, all in as few requests as
// it takes; for a mint Jupiter does not price, the USD price of its most liquid
// DexScreener pair (those look-ups share the batcher's requests). A mint neither
// prices is missing. A failed Jupiter request is one warning. Throws only when cancelled.
boost::asio::awaitable<std::map<std::string, double>> price_positions(Engine& engine, std::vector<std::string> mints);

// The usable priceUsd (text or number) of a DexScreener pair, or nothing.
std::optional<double> pair_price_usd(const nlohmann::json& pair);

}  // namespace krv
