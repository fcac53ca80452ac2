#pragma once
// The run: start-up records and notice, then the new-token stream.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

namespace krv {

struct Engine;
class Runtime;

// The run after settings, log and tuning: banner, notice, monitor, balance, listener.
boost::asio::awaitable<void> main(Runtime& runtime);

// Reads the new-token stream for ever, reconnecting after every end.
boost::asio::awaitable<void> pumpfun_listener(Runtime& runtime);

// The first steps of one stream message: parse, take the mint, count, record and
// announce it. Gives the mint, or nothing for a message without one or with a mint
// that is not an address (a warning record); throws for a frame that is not a JSON object.
std::optional<std::string> announce_new_token(Engine& engine, const std::string& frame);

// "N/A" for an empty address, else its scheme, host and port only.
std::string shown_rpc_address(const std::string& rpc);

std::string startup_notice(const Engine& engine);

}  // namespace krv
