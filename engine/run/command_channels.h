#pragma once
// Where the operator's commands come from: the bot's chat on Telegram and the control
// socket the panel talks to. Both hand each line to the one dispatcher (trade/commands).

#include <boost/asio/awaitable.hpp>
#include <string>

namespace krv {

struct Engine;
class Runtime;
class TelegramUpdates;

// Starts, as tasks of the runtime, the control socket and (with Telegram configured)
// the chat's reader. Called once the journal's positions are back in the book.
void start_command_channels(Runtime& runtime);

// Obeys the configured chat's messages, each answered through the notices; a message
// from any other chat is ignored, with one warning per sender. Never returns.
boost::asio::awaitable<void> obey_telegram(Engine& engine, TelegramUpdates& updates);

// The control socket at `path`: one command line in (512 bytes at most, within 5 s),
// one answer line out (line breaks written as " | "), then the connection closes. Only
// a client of the engine's own user is served. The socket file goes when the task ends.
boost::asio::awaitable<void> serve_control_socket(Engine& engine, std::string path);

}  // namespace krv
