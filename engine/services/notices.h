#pragma once
// Notices: every notice is a log record at once and, with Telegram configured,
// one message sent in order by a single background sender.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <string>

namespace krv {

class Logger;
namespace net {
class HttpClient;
}

class Notices {
 public:
  static constexpr std::size_t kQueueLimit = 1000;
  static constexpr int kMaxRateLimitRetries = 3;

  Notices(boost::asio::any_io_executor executor, Logger& log, net::HttpClient& http, std::string telegram_api,
          std::string token, std::string chat);
  ~Notices();

  // Writes the record and queues the message; never waits and never fails.
  void tg(std::string msg);

  bool telegram_on() const { return !token_.empty() && !chat_.empty(); }
  std::size_t queued() const { return queue_.size(); }

  // The sender's body; run it as a task.
  boost::asio::awaitable<void> run_sender();
  void stop();

 private:
  boost::asio::awaitable<void> send(const std::string& text);

  Logger& log_;
  net::HttpClient& http_;
  std::string url_;
  std::string token_;
  std::string chat_;
  std::deque<std::string> queue_;
  struct Wakeup;
  std::unique_ptr<Wakeup> wakeup_;
  bool stopped_ = false;
};

}  // namespace krv
