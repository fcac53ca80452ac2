// The bot's incoming messages: getUpdates' answer read, the offset carried from one
// request to the next, stale messages dropped and counted once, failures retried.

#include "engine/services/telegram_updates.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/net/http_client.h"
#include "engine/net/tls.h"
#include "unit/support/engine_fixture.h"
#include "unit/support/local_http_server.h"

namespace krv {
namespace {

using json = nlohmann::json;
using unit::EngineFixture;
using unit::LocalHttpServer;
using unit::Reply;

json message_update(std::int64_t id, std::int64_t chat, std::int64_t from, double date, const std::string& text,
                    const char* chat_type = "private") {
  return {{"update_id", id},
          {"message",
           {{"message_id", id - 1000}, {"from", {{"id", from}, {"is_bot", false}}}, {"chat", {{"id", chat}, {"type", chat_type}}},
            {"date", date}, {"text", text}}}};
}

std::string ok(json updates) { return json{{"ok", true}, {"result", std::move(updates)}}.dump(); }

TEST(ReadUpdates, TakesTextMessagesAndSkipsTheRest) {
  json updates = json::array({message_update(7, -1001234567890, 42, 1700000000, "/status@Bot", "supergroup"),
                              {{"update_id", 8}, {"edited_message", {{"text", "x"}}}},
                              {{"update_id", 9}, {"message", {{"chat", {{"id", 5}}}, {"sticker", json::object()}}}}});
  const UpdateBatch batch = read_updates(200, ok(updates));
  EXPECT_EQ(batch.updates, 3u);
  EXPECT_EQ(batch.last_update_id, 9);
  ASSERT_EQ(batch.messages.size(), 1u);
  const TelegramMessage& m = batch.messages[0];
  EXPECT_EQ(m.update_id, 7);
  EXPECT_EQ(m.chat_id, "-1001234567890");
  EXPECT_EQ(m.chat_type, "supergroup");
  EXPECT_EQ(m.sender_id, "42");
  EXPECT_EQ(m.date, 1700000000);
  EXPECT_EQ(m.text, "/status@Bot");

  const UpdateBatch none = read_updates(200, ok(json::array()));
  EXPECT_EQ(none.updates, 0u);
  EXPECT_FALSE(none.last_update_id);
}

TEST(ReadUpdates, ErrorsCarryTheirCodeAndRetryAfter) {
  try {
    read_updates(429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 7","parameters":{"retry_after":7}})");
    FAIL() << "no error";
  } catch (const TelegramError& e) {
    EXPECT_EQ(e.code, 429);
    EXPECT_EQ(e.retry_after, 7.0);
    EXPECT_STREQ(e.what(), "Telegram error 429: Too Many Requests: retry after 7");
  }
  try {
    read_updates(409, R"({"ok":false,"error_code":409,"description":"Conflict: terminated by other getUpdates request"})");
    FAIL() << "no error";
  } catch (const TelegramError& e) {
    EXPECT_EQ(e.code, 409);
    EXPECT_FALSE(e.retry_after);
  }
  EXPECT_THROW(read_updates(502, "<html>Bad Gateway</html>"), ServiceError);
  EXPECT_THROW(read_updates(200, R"({"ok":true})"), ServiceError);
  EXPECT_THROW(read_updates(200, R"({"ok":true,"result":[{"message":{}}]})"), ServiceError);
}

class UpdatesFixture : public EngineFixture {
 public:
  UpdatesFixture() : EngineFixture(no_engine), server(io), http(io.get_executor(), tls) {}

  LocalHttpServer server;
  net::TlsContext tls;
  net::HttpClient http;
};

TEST(TelegramUpdates, DropsStaleMessagesOnceAndConfirmsWhatItReceived) {
  UpdatesFixture f;
  const double start = 1'700'000'000;
  std::vector<std::string> answers = {
      // The backlog: a day-old /sell all, a fresh /status, and an update without text.
      ok(json::array({message_update(100, 5, 5, start - 86400, "/sell all"),
                      message_update(101, 5, 5, start - 30, "/status"), {{"update_id", 102}}})),
      R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 0","parameters":{"retry_after":0}})",
      ok(json::array({message_update(103, 5, 6, start + 10, "/help")})),
  };
  std::size_t served = 0;
  f.server.handler = [&](const unit::SeenRequest&) { return Reply{served == 1 ? 429 : 200, answers.at(served++)}; };
  // As the runtime makes it: a minute's slack before the start.
  TelegramUpdates updates(f.http, f.log(), f.server.url(), "123:secret", start - 60);

  const TelegramMessage first = f.run(updates.next());
  EXPECT_EQ(first.text, "/status");
  EXPECT_EQ(updates.offset(), 103);
  const TelegramMessage second = f.run(updates.next());
  EXPECT_EQ(second.text, "/help");
  EXPECT_EQ(second.sender_id, "6");

  ASSERT_EQ(f.server.requests.size(), 3u);
  EXPECT_EQ(f.server.requests[0].method, "POST");
  EXPECT_EQ(f.server.requests[0].target, "/bot123:secret/getUpdates");
  // The backlog without a wait, then long polls from past the last update received.
  EXPECT_EQ(json::parse(f.server.requests[0].body),
            json::parse(R"({"limit":100,"timeout":0,"allowed_updates":["message"]})"));
  EXPECT_EQ(json::parse(f.server.requests[1].body),
            json::parse(R"({"offset":103,"limit":100,"timeout":25,"allowed_updates":["message"]})"));
  EXPECT_EQ(json::parse(f.server.requests[2].body)["offset"], 103);

  EXPECT_EQ(f.records(), (std::vector<unit::Record>{
                             {"INFO", "[TG] Skipped 1 message sent before the start: commands act only when they are fresh"},
                             {"WARNING", "[TG] getUpdates failed: Telegram error 429: Too Many Requests: retry after 0 – "
                                         "again in 0.0 s"},
                         }));
}

TEST(TelegramUpdates, BacksOffAfterAFailureAndNeverLogsTheToken) {
  UpdatesFixture f;
  std::size_t served = 0;
  f.server.handler = [&](const unit::SeenRequest&) {
    if (served++ == 0) return Reply{500, "oops"};
    return Reply{200, ok(json::array({message_update(1, 5, 5, 2e9, "/pause")}))};
  };
  TelegramUpdates updates(f.http, f.log(), f.server.url(), "123:secret", 0);
  EXPECT_EQ(f.run(updates.next()).text, "/pause");
  ASSERT_EQ(f.records().size(), 1u);
  EXPECT_EQ(f.records()[0].message,
            "[TG] getUpdates failed: getUpdates: the answer is not a JSON object (status 500) – again in 1.0 s");
  EXPECT_EQ(f.records()[0].message.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace krv
