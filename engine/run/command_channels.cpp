#include "engine/run/command_channels.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <filesystem>
#include <set>

#include "config/files.h"
#include "engine/base/log.h"
#include "engine/base/tasks.h"
#include "engine/run/runtime.h"
#include "engine/services/notices.h"
#include "engine/services/telegram_updates.h"
#include "engine/text/format.h"
#include "engine/trade/commands.h"
#include "engine/trade/engine.h"

namespace krv {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kMaxCommandLine = 512;
constexpr auto kCommandWait = std::chrono::seconds(5);
constexpr auto kAcceptRetry = std::chrono::milliseconds(500);
constexpr std::size_t kShownLine = 120;
constexpr std::size_t kMostSendersTold = 1000;

// Replaced by " | ": the panel reads one line.
std::string one_line(const std::string& answer) {
  std::string out;
  for (char ch : answer) {
    if (ch == '\n')
      out += " | ";
    else if (ch != '\r')
      out += ch;
  }
  return out;
}

asio::awaitable<void> answer_on(stream_protocol::socket& socket, const std::string& answer) {
  const std::string line = one_line(answer) + "\n";
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(stream_protocol::socket::shutdown_both, ec);
}

// One connection: the peer's user checked, one line read, answered, closed.
asio::awaitable<void> control_session(Engine& e, stream_protocol::socket socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
    e.log.warning("[CMD] Refused a control connection from uid " + std::to_string(peer.uid) +
                  ": only the engine's own user may send commands");
    co_return;
  }
  std::string data;
  boost::system::error_code ec;
  asio::steady_timer deadline(co_await asio::this_coro::executor, kCommandWait);
  // Named, not a temporary in the co_await: GCC 12 destroys such a temporary twice.
  auto read = asio::async_read_until(socket, asio::dynamic_buffer(data, kMaxCommandLine + 1), '\n',
                                     asio::redirect_error(asio::use_awaitable, ec));
  auto waited = co_await (std::move(read) || deadline.async_wait(asio::use_awaitable));
  if (waited.index() == 1) {
    e.log.warning("[CMD] A control connection sent no command line within 5 s – closed");
    co_await answer_on(socket, "No command within 5 s.");
    co_return;
  }
  if (ec == asio::error::not_found) {
    e.log.warning("[CMD] A control connection sent a line over 512 bytes – closed");
    co_await answer_on(socket, "The command is too long (512 bytes at most).");
    co_return;
  }
  std::string line = data.substr(0, data.find('\n'));
  if (ec && ec != asio::error::eof) co_return;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (text::trim(line).empty()) co_return;  // a connection that only checked the socket
  e.log.info("[CMD] " + text::excerpt(line, kShownLine) + " from the panel");
  const std::string answer = co_await run_command(e, line);
  co_await answer_on(socket, answer);
}

struct SocketFile {
  std::string path;
  ~SocketFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// The data folder (owner only when made here) and no stale socket in the way; false
// when something else has the name.
bool prepare_socket_path(Engine& e, const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty() && std::filesystem::create_directories(folder, ec))
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  const auto status = std::filesystem::symlink_status(path, ec);
  if (!std::filesystem::exists(status)) return true;
  if (!std::filesystem::is_socket(status)) {
    e.log.error("[CMD] " + path.string() + " exists and is not a socket – no control socket this run");
    return false;
  }
  std::filesystem::remove(path, ec);  // left by a run that ended without removing it
  return true;
}

}  // namespace

asio::awaitable<void> serve_control_socket(Engine& e, std::string path) {
  auto executor = co_await asio::this_coro::executor;
  if (!prepare_socket_path(e, path)) co_return;
  stream_protocol::acceptor acceptor(executor);
  boost::system::error_code failed;
  acceptor.open(stream_protocol(), failed);
  if (!failed) {
    // Made owner-only from its first instant; the engine has one thread, so the umask
    // is its own for the moment.
    const mode_t umask_before = ::umask(S_IRWXG | S_IRWXO | S_IXUSR);
    acceptor.bind(stream_protocol::endpoint(path), failed);
    ::umask(umask_before);
  }
  const bool bound = !failed;
  if (bound) acceptor.listen(asio::socket_base::max_listen_connections, failed);
  if (failed) {
    e.log.error("[CMD] Cannot serve the control socket " + path + ": " + failed.message());
    if (bound) std::filesystem::remove(path, failed);  // ours, and of no use now
    co_return;
  }
  SocketFile remove_at_end{path};
  ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
  for (;;) {
    boost::system::error_code ec;
    stream_protocol::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      // Out of descriptors, say: the socket stays and takes the next client.
      e.log.warning("[CMD] Control socket accept failed: " + ec.message());
      asio::steady_timer pause(executor, kAcceptRetry);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    e.tasks.spawn(control_session(e, std::move(socket)));
  }
}

bool is_group_chat(const TelegramMessage& m) {
  if (m.chat_type.empty()) return m.chat_id.starts_with('-');
  // A channel never brings messages; taken as a group so that it could give no commands.
  return m.chat_type != "private";
}

ChatVerdict judge_message(const TelegramMessage& m, const std::string& chat,
                          const std::vector<std::string>& command_users) {
  if (m.chat_id != chat) return ChatVerdict::OtherChat;
  if (!is_group_chat(m)) return ChatVerdict::Take;
  if (!text::trim(m.text).starts_with('/')) return ChatVerdict::GroupChatter;
  const bool listed = std::find(command_users.begin(), command_users.end(), m.sender_id) != command_users.end();
  return listed && !m.sender_id.empty() ? ChatVerdict::Take : ChatVerdict::GroupStranger;
}

namespace {

// The one warning about a sender whose message was ignored; never the text: a
// stranger's words do not belong in the log.
std::string ignored_text(const TelegramMessage& m, ChatVerdict verdict) {
  const std::string sender = m.sender_id.empty() ? "(none)" : m.sender_id;
  if (verdict == ChatVerdict::GroupStranger)
    return "[TG] Ignored a command from sender " + sender + " in chat " + m.chat_id +
           ": only the users in telegram_command_user_ids command the engine in a group";
  return "[TG] Ignored a message from sender " + sender + " in chat " + m.chat_id +
         ": commands are taken only from the configured chat";
}

// A group chat with nobody listed takes no command: said once at the start, so that
// silence in the group is not a mystery.
void warn_of_a_closed_group(Engine& e, const std::string& chat) {
  if (!chat.starts_with('-') || !e.settings.TG_COMMAND_USER_IDS.empty()) return;
  e.log.warning("[TG] telegram_chat_id " + chat +
                " is a group and telegram_command_user_ids lists nobody: the group gives no commands "
                "(notices still go there)");
}

}  // namespace

asio::awaitable<void> obey_telegram(Engine& e, TelegramUpdates& updates) {
  const std::string chat{text::trim(e.settings.TG_CHAT)};
  warn_of_a_closed_group(e, chat);
  std::set<std::string> warned;  // senders already reported
  for (;;) {
    TelegramMessage m = co_await updates.next();
    const ChatVerdict verdict = judge_message(m, chat, e.settings.TG_COMMAND_USER_IDS);
    if (verdict == ChatVerdict::GroupChatter) continue;
    if (verdict != ChatVerdict::Take) {
      // The senders kept are bounded, so that a flood of new ones cannot grow the engine without end.
      if (warned.size() < kMostSendersTold && warned.insert(m.sender_id).second) e.log.warning(ignored_text(m, verdict));
      continue;
    }
    e.log.info("[CMD] " + text::excerpt(m.text, kShownLine) + " from Telegram");
    const std::string answer = co_await run_command(e, m.text);
    e.notices.tg(answer);
  }
}

void start_command_channels(Runtime& runtime) {
  Engine& e = runtime.engine();
  e.tasks.spawn(serve_control_socket(e, std::string(config::kControlSocketFile)));
  if (TelegramUpdates* updates = runtime.telegram_updates()) e.tasks.spawn(obey_telegram(e, *updates));
}

}  // namespace krv
