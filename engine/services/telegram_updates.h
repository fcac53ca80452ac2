#pragma once
// The bot's incoming messages: getUpdates long polling on the engine's HTTP client,
// one request waiting at a time. The offset moves past every update received, so no
// message is handed out twice; failures back off (1 s doubling to 60 s, a 429 its
// retry_after).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/services/service_error.h"

namespace krv {

class Logger;
namespace net {
class HttpClient;
}

struct TelegramMessage {
  std::int64_t update_id = 0;
  std::string chat_id;    // as Telegram writes the number: "-1001234567890"
  std::string chat_type;  // "private", "group", "supergroup", "channel"; empty when not given
  std::string sender_id;  // empty when the message names no sender
  double date = 0;        // when it was sent, seconds since the epoch
  std::string text;
};

// Telegram answered a request with an error ({"ok":false,...}).
struct TelegramError : ServiceError {
  TelegramError(int code, const std::string& description, std::optional<double> retry_after);
  int code;
  std::optional<double> retry_after;  // seconds, with a 429
};

struct UpdateBatch {
  std::vector<TelegramMessage> messages;  // those with text, in order
  std::size_t updates = 0;                // every update in the answer, with or without text
  std::optional<std::int64_t> last_update_id;
};

// Reads getUpdates' answer. Throws TelegramError for an error answer and ServiceError
// for one that cannot be read.
UpdateBatch read_updates(int status, std::string_view body);

class TelegramUpdates {
 public:
  static constexpr std::chrono::seconds kLongPoll{25};
  static constexpr std::chrono::seconds kRequestTimeout{35};  // above the long poll
  static constexpr std::chrono::seconds kFirstBackoff{1};
  static constexpr std::chrono::seconds kLongestBackoff{60};
  static constexpr int kBatchLimit = 100;

  // Messages dated before `not_before` (seconds since the epoch) were sent before this
  // run and are dropped: Telegram keeps undelivered updates for a day.
  TelegramUpdates(net::HttpClient& http, Logger& log, const std::string& telegram_api, const std::string& token,
                  double not_before);

  // The next message, waiting as long as it takes; errors are retried inside.
  boost::asio::awaitable<TelegramMessage> next();

  // One getUpdates request that waits at most `wait` for an update; moves the offset
  // past what it received. Throws TelegramError, ServiceError or net::HttpError.
  boost::asio::awaitable<UpdateBatch> poll(std::chrono::seconds wait);

  std::int64_t offset() const { return offset_; }

 private:
  net::HttpClient& http_;
  Logger& log_;
  std::string url_;
  double not_before_;
  std::int64_t offset_ = 0;  // 0: none sent yet
  std::deque<TelegramMessage> ready_;
  bool backlog_read_ = false;  // the updates waiting at the start have been read
  std::int64_t stale_ = 0;
  std::chrono::seconds backoff_ = kFirstBackoff;
  bool told_unreachable_ = false;
};

}  // namespace krv
