// Assessed tokens' curves followed for the recording, bought or not: each update of a
// followed curve recorded and nothing else, a held one's only through the exits; the bound
// keeping the newest follows; expiry, completion and a vanished curve ending a follow but
// never a held token's subscription; the node connection's events.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "engine/base/tasks.h"
#include "engine/run/market_feeds.h"
#include "engine/run/token_pipeline.h"
#include "engine/solana/base58.h"
#include "engine/solana/program_address.h"
#include "engine/trade/recording.h"
#include "engine/trade/trading_state.h"
#include "unit/trade/trade_harness.h"

namespace krv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using json = nlohmann::json;
using tcp = asio::ip::tcp;
using trade_testing::Harness;

// The node's websocket (PubSub) on 127.0.0.1: accountSubscribe and accountUnsubscribe as
// a node answers them, notifications when the test says, one connection at a time.
class FakePubSub {
 public:
  // Port 0 lets the system pick a free port, which url() reads back. The accept loop only advances
  // while the test runs the io_context.
  explicit FakePubSub(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  // Closing the acceptor ends the pending accept with an error, and so the accept loop; drop()
  // does the same for the connection being served.
  ~FakePubSub() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    drop();
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
  // True once the request has been read, which may be before the reply to it has been written.
  bool subscribed(const std::string& address) const { return ids_.contains(address); }
  std::set<std::string> subscriptions() const {
    std::set<std::string> out;
    for (const auto& [address, id] : ids_) out.insert(address);
    return out;
  }

  // A change of `address`: a curve's account, or null (the account is gone).
  void notify(const std::string& address, json value, std::uint64_t slot) {
    // ids_.at throws for an address without a subscription, so a test waits for subscribed()
    // before it notifies.
    json result = {{"context", {{"slot", slot}}}, {"value", std::move(value)}};
    send(json{{"jsonrpc", "2.0"},
              {"method", "accountNotification"},
              {"params", {{"result", std::move(result)}, {"subscription", ids_.at(address)}}}}
             .dump());
  }

  // The connection ends as a network failure ends it.
  void drop() {
    // The socket is closed without a websocket closing handshake, so the pending read fails.
    // Cancelling the timer wakes the writer, which by then finds connection_ changed and returns.
    // Clearing ids_ makes subscribed() false until the client subscribes again.
    if (!connection_) return;
    boost::system::error_code ec;
    connection_->ws.next_layer().socket().close(ec);
    connection_->wake.cancel();
    connection_.reset();
    ids_.clear();
  }

  // Counts completed handshakes and is not reset by drop(), so 2 means the client has come back
  // once.
  int connections = 0;
  std::vector<std::string> unsubscribed;

 private:
  // Shared by serve() and write_loop(), so the stream and the outbox outlive drop() until both
  // coroutines have returned. ws is declared before wake because wake takes its executor from it.
  struct Connection {
    explicit Connection(tcp::socket socket) : ws(std::move(socket)), wake(ws.get_executor()) {}
    beast::websocket::stream<beast::tcp_stream> ws;
    // A Beast websocket stream allows one write at a time. Replies and notifications therefore
    // queue here for the single writer.
    std::deque<std::string> outbox;
    asio::steady_timer wake;
  };

  // Each connection is served in its own coroutine, so the loop can accept a reconnecting client
  // at once.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(acceptor_.get_executor(), serve(std::make_shared<Connection>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
    co_await c->ws.async_accept(asio::use_awaitable);
    c->ws.text(true);
    // A new connection replaces the one before it, and the old subscriptions go with it.
    drop();
    connection_ = c;
    ++connections;
    // The timer is used as a signal, not a clock: it never expires by itself, and send() or drop()
    // cancels it to wake the writer.
    c->wake.expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(acceptor_.get_executor(), write_loop(c), asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
      co_await c->ws.async_read(buffer, asio::use_awaitable);
      const json call = json::parse(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      // A call read from a connection that has since been dropped or replaced must not change the
      // current subscriptions.
      if (c != connection_) co_return;
      const std::string method = call.value("method", "");
      if (method == "accountSubscribe") {
        const std::string address = call["params"][0];
        // The id is stored before the reply increments it, so the map and the client hold the same
        // number: the first subscription gets 100 in both, the next 101.
        ids_[address] = next_id_;
        send(json{{"jsonrpc", "2.0"}, {"result", next_id_++}, {"id", call["id"]}}.dump());
      } else if (method == "accountUnsubscribe") {
        // The call names the subscription id, not the address, so the map is searched by value.
        // The loop must stop after the erase, which invalidates the iterator. An unknown id is
        // still answered with true.
        for (auto it = ids_.begin(); it != ids_.end(); ++it)
          if (it->second == call["params"][0].get<std::uint64_t>()) {
            unsubscribed.push_back(it->first);
            ids_.erase(it);
            break;
          }
        send(json{{"jsonrpc", "2.0"}, {"result", true}, {"id", call["id"]}}.dump());
      }
    }
  }

  asio::awaitable<void> write_loop(std::shared_ptr<Connection> c) {
    for (;;) {
      // The message is moved to a local that lives until its write completes. Anything queued
      // during the write is found when the outbox is checked again, so a cancel that arrives while
      // nobody is waiting loses no message.
      while (!c->outbox.empty()) {
        std::string message = std::move(c->outbox.front());
        c->outbox.pop_front();
        co_await c->ws.async_write(asio::buffer(message), asio::use_awaitable);
      }
      boost::system::error_code ignored;
      // A cancelled wait completes with an error. Redirecting it into a variable keeps it from
      // being thrown, which would end the writer at the first wake-up.
      co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      if (c != connection_) co_return;
      c->wake.expires_at(asio::steady_timer::time_point::max());
    }
  }

  // Without a connection the message is discarded, not kept for the next one.
  void send(std::string message) {
    if (!connection_) return;
    connection_->outbox.push_back(std::move(message));
    connection_->wake.cancel();
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<Connection> connection_;
  std::map<std::string, std::uint64_t> ids_;  // address → subscription id
  std::uint64_t next_id_ = 100;
};

// A distinct address for each number.
std::string mint_no(int i) {
  // Only the low eight bits of the number are used, so numbers 256 apart would give the same
  // address; the tests here use 1 to 9.
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(0x3C);
  bytes[0] = static_cast<std::uint8_t>(i);
  return solana::base58_encode(bytes);
}

// The tests name tokens by mint, while the node's subscriptions are on the curve's own account,
// whose address is derived from the mint.
std::string curve_of(const std::string& mint) {
  return solana::base58_encode(solana::bonding_curve_address(solana::public_key_from_base58(mint)));
}

// The price follows from the virtual reserves: 30,000,000,000 lamports are 30 SOL against 1e9
// whole tokens, so 3e-8 SOL a token. Only the SOL side varies, so each billion lamports moves the
// price by 1e-9.
solana::BondingCurve curve_at(std::uint64_t virtual_sol, bool complete = false) {
  solana::BondingCurve c;
  c.virtual_token_reserves = 1'000'000'000'000'000;
  c.virtual_sol_reserves = virtual_sol;
  c.real_token_reserves = 700'000'000'000'000;
  c.token_total_supply = 1'000'000'000'000'000;
  c.complete = complete;
  return c;
}

// An engine whose node websocket is `pubsub`, its account feed running.
class Followed : public ::testing::Test {
 protected:
  // The adjustment runs after the test's own settings, so it can override them, and before the
  // engine starts with them.
  void start(const std::function<void(Settings&)>& adjust = {}) {
    Settings s = h.on_service(Settings{});
    s.RPC_WS = pubsub.url();
    if (adjust) adjust(s);
    h.start(std::move(s), h.clock);
    h.engine().tasks.spawn(feeds().run_account_feed());
  }
  // Cancelling only asks the tasks to stop; the io_context has to run on for their coroutines to
  // finish before the members they use are destroyed.
  void TearDown() override {
    h.engine().tasks.cancel_all();
    until([&] { return h.engine().tasks.running() == 0; });
  }

  MarketFeeds& feeds() { return h.runtime().feeds(); }

  // Runs the engine and the servers until `done` holds; false after `limit`.
  template <class F>
  bool until(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // An io_context that has run out of work stays stopped and would run nothing more until
    // restarted.
    h.io.restart();
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is checked before anything runs, so one that already holds returns at once.
    // Each step waits at most 20 ms for a handler, which lets the limit be noticed even when
    // nothing happens.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      h.io.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    // Flushed first, so rows still waiting to be written are in the file when it is opened here.
    // The file is chosen by the test's clock. A recording that was never created reads as no rows.
    h.engine().recording.flush();
    const auto file = recording_file(h.journal_file().parent_path() / "recordings", h.clock.t);
    if (!std::filesystem::exists(file)) return {};
    sqlite::Database db(file.string());
    return trade_testing::rows(db, sql);
  }
  // The curve rows of `mint`: virtual SOL and complete.
  std::vector<std::vector<std::string>> curve_rows(const std::string& mint) {
    return rows("SELECT virtual_sol, complete FROM prices WHERE source = 'curve' AND mint = '" + mint + "' ORDER BY id");
  }

  // Stands in for a purchase: the position is stored, then its curve is watched. An entry of 3e-8
  // with 0.25 SOL gives about 8,333,333 tokens, stored in raw units with the fraction cut off.
  void hold(const std::string& mint, double entry) {
    Position p;
    p.entry_price = entry;
    p.amount = 0.25;
    p.tokens = static_cast<std::uint64_t>(0.25 / entry * solana::raw_units_per_token);
    p.created_at = h.clock.t;
    h.engine().trading.positions.put(mint, p);
    feeds().watch(mint);
  }
  // Stands in for the sale. The curve's subscription survives this if a follow of the same token
  // is still running.
  void release(const std::string& mint) {
    h.engine().trading.positions.erase(mint);
    feeds().unwatch(mint);
  }

  // Declared before pubsub, which runs on its io_context: members are destroyed in reverse order,
  // so the context outlives the server.
  Harness h;
  FakePubSub pubsub{h.io};
};

using Rows = std::vector<std::vector<std::string>>;

TEST_F(Followed, ATokenTheFiltersRejectIsFollowedFromItsAssessmentAndItsUpdatesOnlyRecorded) {
  const std::string mint = mint_no(1), curve = curve_of(mint);
  // A pair the liquidity filter turns away; a mint without a freeze authority.
  h.service.handler = [&](const unit::SeenRequest&) {
    json pair = {{"pairAddress", "P"},
                 {"baseToken", {{"address", mint}}},
                 {"quoteToken", {{"address", std::string(solana::wrapped_sol_mint)}}},
                 {"priceNative", "0.00000003"},
                 {"liquidity", {{"usd", 100}}},
                 {"volume", {{"m5", 50}, {"h24", 50}}},
                 {"txns", {{"m5", {{"buys", 1}, {"sells", 1}}}}}};
    return unit::Reply{200, json{{"schemaVersion", "1.0.0"}, {"pairs", {pair}}}.dump()};
  };
  // The mint has no freeze authority, so the rejection comes from the thin pair above. The curve
  // returned here, at 30 SOL, becomes the first recorded row.
  h.rpc = [&](const json& request) {
    if (request["method"] == "getAccountInfo")
      return unit::rpc_result(request, unit::with_context(json{
                                           {"data",
                                            {{"program", "spl-token"},
                                             {"parsed", {{"type", "mint"}, {"info", {{"freezeAuthority", nullptr}}}}}}},
                                           {"owner", "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"}}));
    if (request["method"] == "getMultipleAccounts")
      return unit::rpc_result(request, unit::with_context(json::array({trade_testing::curve_account(curve_at(30'000'000'000))})));
    return Harness::no_accounts(request);
  };
  start();

  h.run(assess_token(h.engine(), mint));
  // SQLite extracts a JSON false as 0: the assessment was recorded as not passed, and the follow
  // below exists in spite of it.
  EXPECT_EQ(rows("SELECT json_extract(body, '$.passed') FROM events WHERE kind = 'assessment'"), (Rows{{"0"}}));
  EXPECT_TRUE(feeds().following(mint));
  ASSERT_TRUE(until([&] { return pubsub.subscribed(curve); }));
  // Its state when the follow starts, read once: the node notifies only changes.
  ASSERT_TRUE(until([&] { return curve_rows(mint).size() == 1; }));
  // Shows that the first row came from a request for exactly this curve's account, as no
  // notification has been sent yet.
  bool read_the_curve = false;
  for (const json& request : h.node.requests)
    read_the_curve |= request["method"] == "getMultipleAccounts" && request["params"][0] == json::array({curve});
  EXPECT_TRUE(read_the_curve);

  pubsub.notify(curve, trade_testing::curve_account(curve_at(31'000'000'000)), 10);
  pubsub.notify(curve, trade_testing::curve_account(curve_at(29'000'000'000)), 9);  // older: passed over
  pubsub.notify(curve, trade_testing::curve_account(curve_at(32'000'000'000)), 11);
  // Notifications arrive in the order sent, so slot 9 has been handled before slot 11 is. Had it
  // been recorded, the third row would be 29 SOL and the comparison below would fail.
  ASSERT_TRUE(until([&] { return curve_rows(mint).size() == 3; }));
  EXPECT_EQ(rows("SELECT price_sol, virtual_tokens, virtual_sol, complete FROM prices WHERE mint = '" + mint +
                 "' ORDER BY id"),
            (Rows{{"3.0e-08", "1000000000000000", "30000000000", "0"},
                  {"3.1e-08", "1000000000000000", "31000000000", "0"},
                  {"3.2e-08", "1000000000000000", "32000000000", "0"}}));
  // Nothing trades on it: no position, no sale.
  EXPECT_EQ(h.engine().trading.positions.get(mint), nullptr);
  for (const std::string& m : h.messages()) EXPECT_EQ(m.find("SELL"), std::string::npos) << m;
}

TEST_F(Followed, AHeldCurveIsRecordedOnceAndStaysWhileEitherTheHoldOrTheFollowLasts) {
  // One minute, so that moving the clock by 61 seconds ends both follows.
  start([](Settings& s) { s.RECORD_FOLLOW_MINUTES = 1; });
  const std::string held = mint_no(2), passed = mint_no(3);
  follow_for_recording(h.engine(), held);
  follow_for_recording(h.engine(), passed);
  ASSERT_TRUE(until([&] { return pubsub.subscribed(curve_of(held)) && pubsub.subscribed(curve_of(passed)); }));

  // Bought after its follow began: its updates reach the exits, which record each once.
  hold(held, 3e-8);
  pubsub.notify(curve_of(held), trade_testing::curve_account(curve_at(33'000'000'000)), 5);
  // A new position has no last price, so a value here shows that the update got as far as the
  // exits.
  ASSERT_TRUE(until([&] { return h.engine().trading.positions.get(held)->last_price.has_value(); }));
  EXPECT_DOUBLE_EQ(*h.engine().trading.positions.get(held)->last_price, 3.3e-8);
  // A single row, although the token is both held and followed: the two paths do not each write
  // the update.
  EXPECT_EQ(curve_rows(held), (Rows{{"33000000000", "0"}}));

  // Bought and sold within its follow: its updates are recorded again, and only recorded.
  hold(passed, 3e-8);
  release(passed);
  pubsub.notify(curve_of(passed), trade_testing::curve_account(curve_at(34'000'000'000)), 6);
  ASSERT_TRUE(until([&] { return curve_rows(passed).size() == 1; }));

  // The follows end; the held curve stays subscribed and priced.
  h.clock.t += 61;
  // Called directly with the test's clock, so expiry needs no real waiting.
  feeds().drop_expired_follows(h.clock.t);
  EXPECT_FALSE(feeds().following(held));
  // The unsubscription travels over the socket, so it has to be waited for, while following()
  // changes at once.
  ASSERT_TRUE(until([&] { return !pubsub.subscribed(curve_of(passed)); }));
  EXPECT_TRUE(pubsub.subscribed(curve_of(held)));
  pubsub.notify(curve_of(held), trade_testing::curve_account(curve_at(35'000'000'000)), 7);
  // The second row is written with no follow left, so the recording of a held curve comes from the
  // hold alone.
  ASSERT_TRUE(until([&] { return curve_rows(held).size() == 2; }));
  EXPECT_DOUBLE_EQ(*h.engine().trading.positions.get(held)->last_price, 3.5e-8);

  // Released after its follow ended: nothing keeps it.
  release(held);
  ASSERT_TRUE(until([&] { return !pubsub.subscribed(curve_of(held)); }));
  // Each curve is given up once, and the held one only after its release: a second unsubscription
  // or an early one would change this list.
  EXPECT_EQ(pubsub.unsubscribed, (std::vector<std::string>{curve_of(passed), curve_of(held)}));
}

TEST_F(Followed, TheNewestFollowsAreKeptAndACompletedOrVanishedCurveEndsItsFollow) {
  start([](Settings& s) { s.RECORD_FOLLOW_MAX = 2; });
  const std::string a = mint_no(4), b = mint_no(5), c = mint_no(6), d = mint_no(7);
  // Followed in this order, so a is the oldest when the third follow exceeds the limit of 2.
  for (const std::string& m : {a, b, c}) follow_for_recording(h.engine(), m);
  // `a`, the oldest, made room for `c`.
  ASSERT_TRUE(until([&] { return pubsub.subscriptions() == std::set<std::string>{curve_of(b), curve_of(c)}; }));
  EXPECT_FALSE(feeds().following(a));

  // A held token's follow dropped for a newer one keeps its subscription.
  hold(b, 3e-8);
  follow_for_recording(h.engine(), d);
  EXPECT_FALSE(feeds().following(b));
  // The limit counts follows, not subscriptions: c and d are followed, while b stays subscribed as
  // a third curve because it is held.
  EXPECT_EQ(feeds().follows(), 2u);
  ASSERT_TRUE(until([&] { return pubsub.subscribed(curve_of(d)); }));
  EXPECT_EQ(pubsub.subscriptions(), (std::set<std::string>{curve_of(b), curve_of(c), curve_of(d)}));

  // A completed curve moves no more; a curve whose account is gone has nothing to show.
  pubsub.notify(curve_of(c), trade_testing::curve_account(curve_at(115'000'000'000, true)), 8);
  pubsub.notify(curve_of(d), nullptr, 8);
  ASSERT_TRUE(until([&] { return !pubsub.subscribed(curve_of(c)) && !pubsub.subscribed(curve_of(d)); }));
  // The completing state is itself recorded before the follow ends, at 115 SOL with complete set;
  // the vanished account of d leaves no row.
  EXPECT_EQ(curve_rows(c), (Rows{{"115000000000", "1"}}));
  EXPECT_TRUE(curve_rows(d).empty());
  // c and d have ended and b lost its follow to d earlier, so none is left, yet b is still
  // subscribed for its position.
  EXPECT_EQ(feeds().follows(), 0u);
  EXPECT_TRUE(pubsub.subscribed(curve_of(b)));
}

// Either setting alone is enough to turn following off. The count is read straight after the call,
// without running the engine, since a follow is registered before any subscription is sent.
TEST_F(Followed, NothingIsFollowedWithoutARecordingOrWithZeroMinutes) {
  struct Case {
    const char* name;
    bool record;
    double minutes;
    std::size_t follows;
  } cases[] = {{"recording, 30 minutes", true, 30, 1}, {"no recording", false, 30, 0}, {"0 minutes", true, 0, 0}};
  for (const Case& c : cases) {
    start([&](Settings& s) {
      s.RECORD = c.record;
      s.RECORD_FOLLOW_MINUTES = c.minutes;
    });
    follow_for_recording(h.engine(), mint_no(8));
    EXPECT_EQ(feeds().follows(), c.follows) << c.name;
    // The cases share one harness, so the tasks of this one must have finished before start() runs
    // again.
    h.engine().tasks.cancel_all();
    until([&] { return h.engine().tasks.running() == 0; });
  }
}

TEST_F(Followed, TheNodeConnectionsMadeSubscribedAndLostAreRecorded) {
  start();
  follow_for_recording(h.engine(), mint_no(9));
  ASSERT_TRUE(until([&] { return pubsub.subscribed(curve_of(mint_no(9))); }));
  // Dropping also clears the server's subscriptions, so subscribed() below can only become true
  // through a new request. The connection count alone would not do, as it rises at the handshake,
  // before any request is read.
  pubsub.drop();
  // Made again after AccountFeed::kReconnectPause, every account subscribed again.
  ASSERT_TRUE(until([&] { return pubsub.connections == 2 && pubsub.subscribed(curve_of(mint_no(9))); }));
  // Connection events belong to no token; coalesce turns their null mint into a dash that can be
  // compared.
  const Rows events = rows("SELECT body, coalesce(mint, '-') FROM events WHERE kind = 'connection' ORDER BY id");
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], (std::vector<std::string>{"node: connected", "-"}));
  EXPECT_EQ(events[1], (std::vector<std::string>{"node: subscriptions sent: 1", "-"}));
  // Only the beginning is compared, because the text after it is the reason for the loss. The last
  // event again counts 1 subscription, so the follow outlived the connection.
  EXPECT_EQ(events[2][0].rfind("node: lost: ", 0), 0u) << events[2][0];
  EXPECT_EQ(events[3], (std::vector<std::string>{"node: connected", "-"}));
  EXPECT_EQ(events[4], (std::vector<std::string>{"node: subscriptions sent: 1", "-"}));
}

}  // namespace
}  // namespace krv
