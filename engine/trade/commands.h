#pragma once
// The operator's commands, whoever brings them (a Telegram chat, the panel's control
// socket): one command line in, the answer's text out, with what the command does.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

namespace krv {

struct Engine;

// Telegram takes at most 4096 characters a message; every answer stays below.
inline constexpr std::size_t kMaxAnswerBytes = 4000;

// Acts on one line ("/sell ABCDEF", "/status@SomeBot") and gives the answer: plain
// text of a few lines, never a secret. An unknown command or a bad argument is
// answered with one line saying what is accepted. Never throws but for a cancellation.
boost::asio::awaitable<std::string> run_command(Engine& engine, std::string line);

// The answer to /help.
std::string command_help();

}  // namespace krv
