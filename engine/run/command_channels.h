#pragma once
// Where the operator's commands come from: the bot's chat on Telegram and the control
// socket the panel talks to. Both hand each line to the one dispatcher (trade/commands).

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

namespace krv {

struct Engine;
class Runtime;
class TelegramUpdates;
struct TelegramMessage;

// Whether a message comes from a group (or supergroup): by its chat's type, or when
// Telegram names none, by its id (groups' ids are negative).
bool is_group_chat(const TelegramMessage& message);

// What becomes of a message the bot receives.
enum class ChatVerdict {
  Take,           // a command for the engine
  OtherChat,      // from a chat that is not the configured one
  GroupStranger,  // a command in the configured group from a sender not listed
  GroupChatter,   // a message in the configured group that is no command: left to the people there
};

// The rule for `message`, with `chat` the configured chat and `command_users` the ids of
// telegram_command_user_ids. In a private chat every message of the chat is taken; in a
// group only commands (text starting with "/") of the listed senders.
ChatVerdict judge_message(const TelegramMessage& message, const std::string& chat,
                          const std::vector<std::string>& command_users);

// Starts, as tasks of the runtime, the control socket and (with Telegram configured)
// the chat's reader. Called once the journal's positions are back in the book.
void start_command_channels(Runtime& runtime);

// Obeys the configured chat's messages as judge_message says, each answered through
// the notices; an ignored command is one warning per sender. Never returns.
boost::asio::awaitable<void> obey_telegram(Engine& engine, TelegramUpdates& updates);

// The control socket at `path`: one command line in (512 bytes at most, within 5 s),
// one answer line out (line breaks written as " | "), then the connection closes. Only
// a client of the engine's own user is served. The socket file goes when the task ends.
boost::asio::awaitable<void> serve_control_socket(Engine& engine, std::string path);

}  // namespace krv
