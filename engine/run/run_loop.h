#pragma once
// The run: start-up records and notice, then the new-token stream.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "engine/trade/live_exits.h"

namespace krv {

struct Engine;
class Runtime;

// The run after settings, log and tuning: banner, notice, monitor, balance, listener.
boost::asio::awaitable<void> main(Runtime& runtime);

// Reads the new-token stream for ever, reconnecting after every end.
boost::asio::awaitable<void> pumpfun_listener(Runtime& runtime);

// One stream message: a held token's trade (txType buy or sell) or its migration goes to
// its position's exits; anything else is announced as a new token (below). Gives the
// mint of a new token; throws for a frame that is not a JSON object.
std::optional<std::string> handle_stream_message(Engine& engine, const std::string& frame);

// A trade message's fields; nothing when it is no trade or lacks its signature or mint.
std::optional<TradeMessage> read_trade_message(const nlohmann::ordered_json& data);

// The first steps of a new token's message: parse, take the mint, count, record and
// announce it, and note its creator. Gives the mint, or nothing for a message without
// one or with a mint that is not an address (a warning record); throws for a frame that
// is not a JSON object.
std::optional<std::string> announce_new_token(Engine& engine, const std::string& frame);

// "N/A" for an empty address, else its scheme, host and port only.
std::string shown_rpc_address(const std::string& rpc);

std::string startup_notice(const Engine& engine);

}  // namespace krv
