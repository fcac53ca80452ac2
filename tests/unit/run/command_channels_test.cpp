// Whose Telegram messages command the engine: the configured chat; in a group, only the
// commands of the users listed in telegram_command_user_ids.

#include "engine/run/command_channels.h"

#include <gtest/gtest.h>

#include "engine/services/telegram_updates.h"

namespace krv {
namespace {

// Builds a message in memory for judge_message, which is then called with the configured chat and
// the listed user ids; nothing goes over a network. The first three arguments are all strings, in
// the order chat, type, sender, so swapped ones would still compile. The text defaults to a
// command, which leaves the chat, the type and the sender to decide the verdict; the rows about
// plain text pass their own.
TelegramMessage message(std::string chat, std::string type, std::string sender, std::string text = "/status") {
  TelegramMessage m;
  m.chat_id = std::move(chat);
  m.chat_type = std::move(type);
  m.sender_id = std::move(sender);
  m.text = std::move(text);
  return m;
}

// The rows also pin which check wins. A listed sender in another group still gets OtherChat, so
// the chat counts before the sender. A stranger's plain text gets GroupChatter and not
// GroupStranger, so in a group the text counts before the sender.
TEST(ChatRule, PrivateChatsAsBeforeGroupsOnlyForListedSenders) {
  const std::vector<std::string> listed = {"111", "222"};
  struct Case {
    const char* name;
    std::string chat;  // the configured one
    TelegramMessage m;
    ChatVerdict verdict;
  } cases[] = {
      {"private chat", "424242", message("424242", "private", "424242"), ChatVerdict::Take},
      {"private chat, plain text answered as before", "424242", message("424242", "private", "424242", "hello"),
       ChatVerdict::Take},
      {"another private chat", "424242", message("990001", "private", "990001"), ChatVerdict::OtherChat},
      {"another group", "-100777", message("-100555", "supergroup", "111"), ChatVerdict::OtherChat},
      {"group, listed sender", "-100777", message("-100777", "supergroup", "222"), ChatVerdict::Take},
      {"group, command to the bot by name", "-100777", message("-100777", "group", "111", " /status@KorvaneBot"),
       ChatVerdict::Take},
      {"group, stranger", "-100777", message("-100777", "group", "333"), ChatVerdict::GroupStranger},
      {"group, no sender", "-100777", message("-100777", "group", ""), ChatVerdict::GroupStranger},
      {"group, chatter of a listed user", "-100777", message("-100777", "group", "111", "nice one"),
       ChatVerdict::GroupChatter},
      {"group, chatter of a stranger", "-100777", message("-100777", "group", "333", "hi bot"), ChatVerdict::GroupChatter},
      // Without a type the id's sign tells a group: negative.
      {"no type, negative id, stranger", "-100777", message("-100777", "", "333"), ChatVerdict::GroupStranger},
      {"no type, negative id, listed", "-100777", message("-100777", "", "111"), ChatVerdict::Take},
      {"no type, positive id", "424242", message("424242", "", "424242"), ChatVerdict::Take},
      // Any type but private is held to the group rule.
      {"channel", "-100777", message("-100777", "channel", "333"), ChatVerdict::GroupStranger},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_message(c.m, c.chat, listed), c.verdict) << c.name;
}

// An empty list closes a group to commands instead of opening it to everyone: 111, taken in the
// table above, is a stranger here. The private chat does not depend on the list.
TEST(ChatRule, AGroupWithNobodyListedTakesNoCommand) {
  EXPECT_EQ(judge_message(message("-100777", "supergroup", "111"), "-100777", {}), ChatVerdict::GroupStranger);
  EXPECT_EQ(judge_message(message("424242", "private", "424242"), "424242", {}), ChatVerdict::Take);
}

}  // namespace
}  // namespace krv
