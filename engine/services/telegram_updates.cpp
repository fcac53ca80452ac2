#include "engine/services/telegram_updates.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/base/log.h"
#include "engine/base/tasks.h"
#include "engine/net/http_client.h"
#include "engine/text/format.h"

namespace krv {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr double kLongestRetryAfter = 300;

// An id as text, whether Telegram wrote it as a number or (never yet) as a string.
std::string id_text(const json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_string()) return v.get<std::string>();
  return "";
}

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

TelegramError::TelegramError(int error_code, const std::string& description, std::optional<double> retry)
    : ServiceError("Telegram error " + std::to_string(error_code) + ": " + text::excerpt(description)),
      code(error_code),
      retry_after(retry) {}

UpdateBatch read_updates(int status, std::string_view body) {
  const json reply = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded() || !reply.is_object())
    throw ServiceError("getUpdates: the answer is not a JSON object (status " + std::to_string(status) + ")");
  if (status != 200 || reply.value("ok", false) != true) {
    std::optional<double> retry_after;
    const auto parameters = reply.find("parameters");
    if (parameters != reply.end() && parameters->is_object()) {
      const auto r = parameters->find("retry_after");
      if (r != parameters->end() && r->is_number()) retry_after = r->get<double>();
    }
    const auto code = reply.find("error_code");
    const auto description = reply.find("description");
    throw TelegramError(code != reply.end() && code->is_number_integer() ? code->get<int>() : status,
                        description != reply.end() && description->is_string() ? description->get<std::string>() : "",
                        retry_after);
  }
  const auto result = reply.find("result");
  if (result == reply.end() || !result->is_array()) throw ServiceError("getUpdates: the answer has no result list");

  UpdateBatch batch;
  for (const json& update : *result) {
    if (!update.is_object()) continue;
    const auto id = update.find("update_id");
    if (id == update.end() || !id->is_number_integer()) throw ServiceError("getUpdates: an update has no update_id");
    ++batch.updates;
    batch.last_update_id = std::max(batch.last_update_id.value_or(id->get<std::int64_t>()), id->get<std::int64_t>());
    const auto message = update.find("message");
    if (message == update.end() || !message->is_object()) continue;
    const auto text = message->find("text");
    const auto chat = message->find("chat");
    if (text == message->end() || !text->is_string() || chat == message->end() || !chat->is_object()) continue;
    TelegramMessage m;
    m.update_id = id->get<std::int64_t>();
    m.chat_id = id_text(chat->value("id", json()));
    if (const auto type = chat->find("type"); type != chat->end() && type->is_string()) m.chat_type = type->get<std::string>();
    if (const auto from = message->find("from"); from != message->end() && from->is_object())
      m.sender_id = id_text(from->value("id", json()));
    if (const auto date = message->find("date"); date != message->end() && date->is_number())
      m.date = date->get<double>();
    m.text = text->get<std::string>();
    batch.messages.push_back(std::move(m));
  }
  return batch;
}

TelegramUpdates::TelegramUpdates(net::HttpClient& http, Logger& log, const std::string& telegram_api,
                                 const std::string& token, double not_before)
    : http_(http), log_(log), url_(telegram_api + "/bot" + token + "/getUpdates"), not_before_(not_before) {}

asio::awaitable<UpdateBatch> TelegramUpdates::poll(std::chrono::seconds wait) {
  json params = json::object();
  if (offset_ != 0) params["offset"] = offset_;
  params["limit"] = kBatchLimit;
  params["timeout"] = wait.count();
  params["allowed_updates"] = json::array({"message"});
  net::HttpRequest request;
  request.method = "POST";
  request.url = url_;
  request.content_type = "application/json";
  request.body = params.dump();
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wait + (kRequestTimeout - kLongPoll));
  const net::HttpResponse response = co_await http_.send(std::move(request));
  UpdateBatch batch = read_updates(response.status, response.body);
  // Past everything received, text or not: the next request confirms it and Telegram forgets it.
  if (batch.last_update_id) offset_ = std::max(offset_, *batch.last_update_id + 1);
  co_return batch;
}

asio::awaitable<TelegramMessage> TelegramUpdates::next() {
  while (ready_.empty()) {
    std::optional<std::chrono::milliseconds> pause;
    std::string failure;
    bool unreachable = false;
    try {
      // The backlog waiting at the start is read at once, without a long poll, so
      // that its stale messages are counted before the first wait.
      UpdateBatch batch = co_await poll(backlog_read_ ? kLongPoll : std::chrono::seconds(0));
      backoff_ = kFirstBackoff;
      told_unreachable_ = false;
      for (TelegramMessage& m : batch.messages) {
        if (m.date < not_before_)
          ++stale_;
        else
          ready_.push_back(std::move(m));
      }
      if (!backlog_read_ && batch.updates < static_cast<std::size_t>(kBatchLimit)) {
        backlog_read_ = true;
        if (stale_ > 0)
          log_.info("[TG] Skipped " + std::to_string(stale_) + " message" + (stale_ == 1 ? "" : "s") +
                    " sent before the start: commands act only when they are fresh");
      }
    } catch (const TelegramError& e) {
      failure = e.what();
      if (e.code == 429 && e.retry_after)
        pause = std::chrono::milliseconds(static_cast<long>(std::clamp(*e.retry_after, 0.0, kLongestRetryAfter) * 1000));
    } catch (const net::HttpError& e) {
      failure = e.what();
      unreachable = true;
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      failure = e.what();
    }
    if (failure.empty()) continue;
    if (!pause) {
      pause = backoff_;
      backoff_ = std::min(backoff_ * 2, kLongestBackoff);
    }
    if (!unreachable) {
      // Telegram refused: a wrong token, another poller (409); worth a look each time.
      log_.warning("[TG] getUpdates failed: " + failure + " – again in " +
                   text::repr_double(static_cast<double>(pause->count()) / 1000) + " s");
    } else if (!told_unreachable_) {
      // Like a notice, a command waits quietly for Telegram to come back: told once.
      told_unreachable_ = true;
      log_.info("[TG] Telegram is unreachable for commands (" + failure + ") – trying again with a growing pause");
    }
    co_await pause_for(*pause);
  }
  TelegramMessage m = std::move(ready_.front());
  ready_.pop_front();
  co_return m;
}

}  // namespace krv
