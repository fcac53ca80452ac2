// krv_bench_stream: feeds N new tokens a second through the real listener, against a
// local stream, a local DexScreener, and a local node (JSON-RPC and its websocket), and
// reports:
//  - the delay from a message's send to its "🚀 NEW TOKEN" record (median, p99, max),
//  - the largest backlog of tokens waiting for a pipeline, the backlog when the feed ends and
//    at the end of the run, and the most pipelines at once,
//  - once a minute: pipelines running, tokens waiting, look-ups waiting in the DexScreener batcher,
//  - DexScreener requests per minute (the most in any 60 s window, and on average),
//  - peak memory (VmHWM of the whole process: engine and local servers),
//  - with the recording on: its rows and bytes by kind, the node's subscriptions and
//    notifications, and the bytes a day the same traffic makes at 25,000 launches a day.
//
// Traffic: each token is one create message as the stream writes it. DexScreener lists a
// pair for a share of the tokens (--pairs, default 0: none, every token costs the whole
// look-up plan) at their first look-up; the pair fails the liquidity filter, so nothing is
// bought. The node answers the freeze read (no authority) and every curve read (a fresh
// curve); its websocket changes each subscribed curve every 200–500 ms (--curve-ms), the
// pace of the sandbox's traders, by a small trade either way.
//
// The engine runs on the main thread exactly as krv_core runs it, recording into a
// temporary folder (data/recordings/ of its scratch directory); the local servers run on a
// second thread with their own io_context, so that serving them costs the engine nothing.
// Record times are taken by the logger's time-of-day hook, which is called once per record
// just before the record is written; the k-th hook call belongs to the k-th record of the
// log file. Standard error (the console copy of every record) goes to /dev/null.
//
// Usage: krv_bench_stream <tokens per second> <seconds of feed> [seconds of tail]
//          [--record on|off|both] [--pairs SHARE] [--curve-ms MIN-MAX]
// --record both runs the program twice, recording off then on, and compares the delays.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/base/settings.h"
#include "engine/base/tasks.h"
#include "engine/net/tls.h"
#include "engine/run/run_loop.h"
#include "engine/solana/base58.h"
#include "engine/solana/base64.h"
#include "engine/run/runtime.h"
#include "engine/run/token_pipeline.h"
#include "engine/services/dex_batcher.h"
#include "engine/services/dexscreener.h"
#include "engine/trade/engine.h"
#include "engine/trade/recording.h"
#include "engine/trade/sqlite.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The day's launches the recording's size is extrapolated to.
constexpr double kLaunchesADay = 25000;

struct Options {
  double rate = 0;
  double seconds = 0;
  double tail = 15.0;
  std::string record = "on";
  double pairs = 0;
  int curve_min_ms = 200;
  int curve_max_ms = 500;
};

struct Shared {
  std::mutex mutex;
  std::map<std::string, SteadyClock::time_point> sent;  // mint -> send time
  std::vector<SteadyClock::time_point> dex_requests;
  std::vector<std::size_t> dex_mints;  // mints per request
  std::size_t pairs_listed = 0;
};

struct PubSubConnection;

// The node websocket's figures; touched only on the servers' thread until it is joined.
struct PubSubFigures {
  std::size_t connections = 0, subscribes = 0, unsubscribes = 0, notifications = 0, most_at_once = 0;
  double subscribed_seconds = 0;  // summed over every ended subscription's life
  std::vector<std::shared_ptr<PubSubConnection>> all;  // for the subscriptions still open at the end
};

// A real address for each token (the listener drops anything else): 32 bytes, the first
// 0xFF so that every one is 44 characters long, the token's number in the next four.
std::string mint_of(int i) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(0xA5);
  bytes[0] = 0xFF;
  for (int b = 0; b < 4; ++b) bytes[1 + b] = static_cast<std::uint8_t>(static_cast<unsigned>(i) >> (8 * b));
  return krv::solana::base58_encode(bytes);
}

// Whether DexScreener lists a pair for the token: the same tokens on every run.
bool listed(const std::string& mint, double share) {
  return static_cast<double>(std::hash<std::string>{}(mint) % 10000) < share * 10000;
}

asio::awaitable<void> feed_stream(tcp::socket socket, Shared& shared, double rate, double seconds) {
  beast::websocket::stream<beast::tcp_stream> ws(std::move(socket));
  co_await ws.async_accept(asio::use_awaitable);
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, asio::use_awaitable);  // the subscription
  ws.text(true);
  asio::steady_timer timer(ws.get_executor());
  auto period = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / rate));
  auto start = SteadyClock::now() + std::chrono::milliseconds(200);
  int total = static_cast<int>(rate * seconds);
  for (int i = 0; i < total; ++i) {
    timer.expires_at(start + period * i);
    co_await timer.async_wait(asio::use_awaitable);
    std::string mint = mint_of(i);
    std::string message = R"({"signature":"bench","mint":")" + mint +
                          R"(","traderPublicKey":"bench","txType":"create","initialBuy":61999999.99,"solAmount":1.5,)"
                          R"("marketCapSol":31.1,"name":"Bench","symbol":"BNCH","pool":"pump"})";
    {
      std::lock_guard lock(shared.mutex);
      shared.sent[mint] = SteadyClock::now();
    }
    co_await ws.async_write(asio::buffer(message), asio::use_awaitable);
  }
  boost::system::error_code ec;
  for (;;) {
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    buffer.clear();
  }
}

// A pump pair as DexScreener lists one, below the default liquidity filter.
json pair_of(const std::string& mint) {
  return {{"chainId", "solana"},
          {"dexId", "pumpfun"},
          {"pairAddress", mint.substr(0, 40) + "pair"},
          {"baseToken", {{"address", mint}, {"name", "Bench"}, {"symbol", "BNCH"}}},
          {"quoteToken", {{"address", "So11111111111111111111111111111111111111112"}, {"name", "Wrapped SOL"}, {"symbol", "SOL"}}},
          {"priceNative", "0.00000003"},
          {"priceUsd", "0.0000045"},
          {"txns", {{"m5", {{"buys", 12}, {"sells", 7}}}, {"h1", {{"buys", 12}, {"sells", 7}}}}},
          {"volume", {{"m5", 2100.5}, {"h1", 2100.5}, {"h24", 2100.5}}},
          {"liquidity", {{"usd", 5200.25}, {"base", 800000000}, {"quote", 31.5}}},
          {"fdv", 4500},
          {"marketCap", 4500},
          {"pairCreatedAt", 1766000000000}};
}

asio::awaitable<void> serve_dex(tcp::socket socket, Shared& shared, double share) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    http::request<http::string_body> request;
    co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string target(request.target());
    json pairs = json::array();
    const std::string mints = target.substr(target.rfind('/') + 1);
    for (std::size_t from = 0; from <= mints.size();) {
      std::size_t comma = std::min(mints.find(',', from), mints.size());
      const std::string mint = mints.substr(from, comma - from);
      if (!mint.empty() && listed(mint, share)) pairs.push_back(pair_of(mint));
      from = comma + 1;
    }
    {
      std::lock_guard lock(shared.mutex);
      shared.dex_requests.push_back(SteadyClock::now());
      shared.dex_mints.push_back(static_cast<std::size_t>(std::count(target.begin(), target.end(), ',') + 1));
      shared.pairs_listed += pairs.size();
    }
    http::response<http::string_body> response{http::status::ok, 11};
    response.set(http::field::content_type, "application/json");
    response.body() = pairs.empty() ? R"({"schemaVersion":"1.0.0","pairs":null})"
                                    : json{{"schemaVersion", "1.0.0"}, {"pairs", pairs}}.dump();
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// A curve's account as the node gives it: the pump program's layout, base64.
struct Curve {
  double v_sol = 30.0;               // SOL
  double v_tokens = 1'073'000'000.0;  // whole tokens
};

json curve_account(const Curve& c) {
  std::vector<std::uint8_t> data{0x17, 0xb7, 0xf8, 0x37, 0x60, 0xd8, 0xac, 0x60};
  const std::uint64_t v_tokens = static_cast<std::uint64_t>(c.v_tokens * 1e6);
  const std::uint64_t v_sol = static_cast<std::uint64_t>(c.v_sol * 1e9);
  const std::uint64_t real_tokens = v_tokens > 279'900'000'000'000 ? v_tokens - 279'900'000'000'000 : 0;
  const std::uint64_t real_sol = v_sol > 30'000'000'000 ? v_sol - 30'000'000'000 : 0;
  for (std::uint64_t v : {v_tokens, v_sol, real_tokens, real_sol, std::uint64_t{1'000'000'000'000'000}})
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  data.push_back(0);
  data.insert(data.end(), 32, 0x42);  // the creator
  return {{"data", {krv::solana::base64_encode(data), "base64"}},
          {"executable", false},
          {"lamports", 1'500'000},
          {"owner", "6EF8rrecthR5Dkzon8Nwu78hRvfCKubJ14M5uBEwF6P"},
          {"rentEpoch", 18446744073709551615ull},
          {"space", data.size()}};
}

json rpc_answer(const json& call) {
  const std::string method = call.value("method", "");
  const json id = call.value("id", json());
  json value;
  if (method == "getAccountInfo")  // a mint without a freeze authority, jsonParsed
    value = {{"data",
              {{"program", "spl-token"},
               {"parsed",
                {{"type", "mint"},
                 {"info",
                  {{"decimals", 6}, {"freezeAuthority", nullptr}, {"isInitialized", true}, {"mintAuthority", nullptr},
                   {"supply", "1000000000000000"}}}}},
               {"space", 82}}},
             {"executable", false},
             {"lamports", 1461600},
             {"owner", "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"},
             {"rentEpoch", 0}};
  else if (method == "getMultipleAccounts") {
    value = json::array();
    for (std::size_t i = 0; i < call["params"][0].size(); ++i) value.push_back(curve_account(Curve{}));
  }
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"context", {{"slot", 1}}}, {"value", value}}}};
}

asio::awaitable<void> serve_node(tcp::socket socket) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    http::request<http::string_body> request;
    co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const json call = json::parse(request.body(), nullptr, false);
    json answer;
    if (call.is_array()) {
      answer = json::array();
      for (const json& one : call) answer.push_back(rpc_answer(one));
    } else {
      answer = rpc_answer(call);
    }
    http::response<http::string_body> response{http::status::ok, 11};
    response.set(http::field::content_type, "application/json");
    response.body() = answer.dump();
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// The node's websocket: accountSubscribe and accountUnsubscribe, and each subscribed
// curve changed by a small trade every curve_min_ms to curve_max_ms.
struct PubSubConnection {
  struct Subscription {
    std::string address;
    Curve curve;
    SteadyClock::time_point since, next;
  };
  std::map<std::uint64_t, Subscription> subscriptions;
  std::vector<std::string> outbox;
  bool closed = false;
};

asio::awaitable<void> pubsub_reader(beast::websocket::stream<beast::tcp_stream>& ws,
                                    std::shared_ptr<PubSubConnection> c, PubSubFigures& figures, std::mt19937& random,
                                    const Options& options) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  static std::uint64_t next_id = 1;
  for (;;) {
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const json call = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    buffer.consume(buffer.size());
    if (!call.is_object()) continue;
    const std::string method = call.value("method", "");
    const auto now = SteadyClock::now();
    if (method == "accountSubscribe") {
      const std::uint64_t id = next_id++;
      std::uniform_int_distribution<int> first(0, options.curve_max_ms);
      c->subscriptions[id] = {call["params"][0].get<std::string>(), Curve{}, now,
                              now + std::chrono::milliseconds(first(random))};
      ++figures.subscribes;
      figures.most_at_once = std::max(figures.most_at_once, c->subscriptions.size());
      c->outbox.push_back(json{{"jsonrpc", "2.0"}, {"result", id}, {"id", call["id"]}}.dump());
    } else if (method == "accountUnsubscribe") {
      auto sub = c->subscriptions.find(call["params"][0].get<std::uint64_t>());
      if (sub != c->subscriptions.end()) {
        figures.subscribed_seconds += std::chrono::duration<double>(now - sub->second.since).count();
        c->subscriptions.erase(sub);
        ++figures.unsubscribes;
      }
      c->outbox.push_back(json{{"jsonrpc", "2.0"}, {"result", true}, {"id", call["id"]}}.dump());
    }
  }
  c->closed = true;
}

// The only writer of the connection: answers and notifications, every 10 ms.
asio::awaitable<void> pubsub_writer(beast::websocket::stream<beast::tcp_stream>& ws,
                                    std::shared_ptr<PubSubConnection> c, PubSubFigures& figures, std::mt19937& random,
                                    const Options& options) {
  asio::steady_timer tick(ws.get_executor());
  std::uniform_int_distribution<int> pause(options.curve_min_ms, options.curve_max_ms);
  std::uniform_real_distribution<double> size(0.01, 0.1);
  std::bernoulli_distribution buy(0.5);
  static std::uint64_t slot = 1000;
  boost::system::error_code ec;
  while (!c->closed) {
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::use_awaitable);
    std::vector<std::string> out;
    out.swap(c->outbox);
    const auto now = SteadyClock::now();
    for (auto& [id, sub] : c->subscriptions) {
      if (sub.next > now) continue;
      sub.next = now + std::chrono::milliseconds(pause(random));
      const double k = sub.curve.v_sol * sub.curve.v_tokens;
      sub.curve.v_sol = std::max(30.0, sub.curve.v_sol + (buy(random) ? 1 : -1) * size(random));
      sub.curve.v_tokens = k / sub.curve.v_sol;
      json result = {{"context", {{"slot", ++slot}}}, {"value", curve_account(sub.curve)}};
      out.push_back(json{{"jsonrpc", "2.0"},
                         {"method", "accountNotification"},
                         {"params", {{"result", std::move(result)}, {"subscription", id}}}}
                        .dump());
      ++figures.notifications;
    }
    for (const std::string& message : out) {
      co_await ws.async_write(asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }
}

asio::awaitable<void> serve_pubsub(tcp::socket socket, PubSubFigures& figures, std::mt19937& random,
                                   const Options& options) {
  beast::websocket::stream<beast::tcp_stream> ws(std::move(socket));
  boost::system::error_code ec;
  co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  ws.text(true);
  ++figures.connections;
  auto c = std::make_shared<PubSubConnection>();
  figures.all.push_back(c);
  asio::co_spawn(ws.get_executor(), pubsub_writer(ws, c, figures, random, options), asio::detached);
  co_await pubsub_reader(ws, c, figures, random, options);
  // The writer ends at its next tick; the stream must outlive it.
  asio::steady_timer grace(ws.get_executor(), std::chrono::milliseconds(50));
  co_await grace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

template <class Session>
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Session session) {
  boost::system::error_code ec;
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
  }
}

long vm_hwm_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// What the recording's day files hold: rows and bytes (table and its index) by kind.
struct RecordingFigures {
  std::uint64_t file_bytes = 0;  // the files as closed
  std::map<std::string, std::uint64_t> rows;  // "events:<kind>", "prices:<source>"
  std::uint64_t event_rows = 0, price_rows = 0;
  std::uint64_t event_bytes = 0, price_bytes = 0, event_payload = 0;  // dbstat: table and index pages
  std::map<std::string, std::uint64_t> payload;  // body bytes by event kind
  bool paged = false;  // dbstat answered
};

RecordingFigures read_recordings(const std::filesystem::path& folder) {
  RecordingFigures f;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    f.file_bytes += entry.file_size(error);
    if (entry.path().extension() != ".sqlite3") continue;
    krv::sqlite::Database db(entry.path().string(), krv::sqlite::Database::Access::ReadOnly);
    auto events = db.prepare("SELECT kind, count(*), sum(length(body)) FROM events GROUP BY kind");
    while (events.step()) {
      f.rows["events:" + events.text(0)] += static_cast<std::uint64_t>(events.int64(1));
      f.payload[events.text(0)] += static_cast<std::uint64_t>(events.int64(2));
      f.event_rows += static_cast<std::uint64_t>(events.int64(1));
    }
    auto prices = db.prepare("SELECT source, count(*) FROM prices GROUP BY source");
    while (prices.step()) {
      f.rows["prices:" + prices.text(0)] += static_cast<std::uint64_t>(prices.int64(1));
      f.price_rows += static_cast<std::uint64_t>(prices.int64(1));
    }
    try {
      auto pages = db.prepare(
          "SELECT name, sum(pgsize) FROM dbstat WHERE name IN ('events', 'events_by_mint', 'prices', 'prices_by_mint') "
          "GROUP BY name");
      while (pages.step()) {
        const std::string name = pages.text(0);
        (name.starts_with("events") ? f.event_bytes : f.price_bytes) += static_cast<std::uint64_t>(pages.int64(1));
      }
      f.paged = true;
    } catch (const std::exception&) {
      // A libsqlite3 without dbstat: only the files' size is known.
    }
  }
  return f;
}

std::string megabytes(double bytes) {
  char text[32];
  if (bytes >= 1e9)
    std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
  else if (bytes >= 1e6)
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  else
    std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
  return text;
}

int usage(const char* program) {
  std::fprintf(stdout,
               "usage: %s <tokens per second> <seconds of feed> [seconds of tail] [--record on|off|both] "
               "[--pairs SHARE] [--curve-ms MIN-MAX]\n",
               program);
  return 2;
}

// --record both: this program once with the recording off, once on, each its own process
// (so that each peak memory is its own); their outputs, then the delays side by side.
int run_both(int argc, char** argv) {
  std::error_code error;
  std::string base = "'" + std::filesystem::read_symlink("/proc/self/exe", error).string() + "'";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--record") == 0) {
      ++i;
      continue;
    }
    base += std::string(" '") + argv[i] + "'";
  }
  double p99[2] = {0, 0}, median[2] = {0, 0};
  int status = 0;
  const char* modes[2] = {"off", "on"};
  for (int m = 0; m < 2; ++m) {
    std::printf("=== recording %s ===\n", modes[m]);
    std::fflush(stdout);
    FILE* child = ::popen((base + " --record " + modes[m]).c_str(), "r");
    if (!child) return 2;
    char line[4096];
    while (std::fgets(line, sizeof line, child)) {
      std::fputs(line, stdout);
      std::sscanf(line, "message -> NEW TOKEN record: median %lf ms, p99 %lf ms", &median[m], &p99[m]);
    }
    if (::pclose(child) != 0) status = 1;
  }
  std::printf("=== message -> NEW TOKEN record, recording off vs on: median %.3f vs %.3f ms, p99 %.3f vs %.3f ms\n",
              median[0], median[1], p99[0], p99[1]);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--")) {
      if (i + 1 >= argc) return usage(argv[0]);
      const std::string value = argv[++i];
      if (arg == "--record" && (value == "on" || value == "off" || value == "both"))
        options.record = value;
      else if (arg == "--pairs")
        options.pairs = std::atof(value.c_str());
      else if (arg == "--curve-ms" && std::sscanf(value.c_str(), "%d-%d", &options.curve_min_ms, &options.curve_max_ms) == 2 &&
               options.curve_min_ms > 0 && options.curve_min_ms <= options.curve_max_ms)
        ;
      else
        return usage(argv[0]);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() < 2) return usage(argv[0]);
  if (options.record == "both") return run_both(argc, argv);
  options.rate = std::atof(positional[0].c_str());
  options.seconds = std::atof(positional[1].c_str());
  if (positional.size() > 2) options.tail = std::atof(positional[2].c_str());
  const double rate = options.rate, seconds = options.seconds, tail = options.tail;

  // Servers on their own thread.
  Shared shared;
  PubSubFigures pubsub;
  std::mt19937 random(7);
  asio::io_context server_io(1);
  const auto local = asio::ip::make_address("127.0.0.1");
  tcp::acceptor stream_acceptor(server_io, {local, 0});
  tcp::acceptor dex_acceptor(server_io, {local, 0});
  tcp::acceptor node_acceptor(server_io, {local, 0});
  tcp::acceptor pubsub_acceptor(server_io, {local, 0});
  asio::co_spawn(server_io,
                 accept_loop(stream_acceptor, [&](tcp::socket s) { return feed_stream(std::move(s), shared, rate, seconds); }),
                 asio::detached);
  asio::co_spawn(server_io,
                 accept_loop(dex_acceptor, [&](tcp::socket s) { return serve_dex(std::move(s), shared, options.pairs); }),
                 asio::detached);
  asio::co_spawn(server_io, accept_loop(node_acceptor, [](tcp::socket s) { return serve_node(std::move(s)); }),
                 asio::detached);
  asio::co_spawn(server_io,
                 accept_loop(pubsub_acceptor,
                             [&](tcp::socket s) { return serve_pubsub(std::move(s), pubsub, random, options); }),
                 asio::detached);
  std::thread server_thread([&] { server_io.run(); });

  // The engine, as krv_core runs it, in a scratch directory.
  auto dir = std::filesystem::temp_directory_path() / ("krv-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  if (!std::freopen("/dev/null", "w", stderr)) return 2;
  krv::Logger log;
  std::vector<SteadyClock::time_point> record_times;
  record_times.reserve(static_cast<std::size_t>(rate * seconds * 12 + 1000));
  log.time_of_day = [&] {
    record_times.push_back(SteadyClock::now());
    return std::string("00:00:00");
  };
  log.open((dir / "logs").string(), (dir / "logs" / "bot.log").string());

  auto port_of = [](const tcp::acceptor& a) { return std::to_string(a.local_endpoint().port()); };
  krv::Settings settings;
  settings.endpoints.pump_ws = "ws://127.0.0.1:" + port_of(stream_acceptor) + "/api/data";
  settings.endpoints.dexscreener_tokens = "http://127.0.0.1:" + port_of(dex_acceptor) + "/latest/dex/tokens/";
  settings.endpoints.solana_rpc = "http://127.0.0.1:" + port_of(node_acceptor);  // nothing reaches outside
  settings.RPC_WS = "ws://127.0.0.1:" + port_of(pubsub_acceptor) + "/";
  settings.RECORD = options.record == "on";

  asio::io_context io(1);
  krv::Clock clock;
  krv::net::TlsContext tls;
  const krv::EngineProfile* profile = nullptr;
  krv::apply_engine_to_globals(settings, profile, krv::ELITE, log);
  // Beside the journal: data/recordings/ of the scratch directory.
  auto runtime = std::make_unique<krv::Runtime>(io.get_executor(), settings, *profile, log, clock, tls,
                                                dir / "journal-dry.sqlite3");
  krv::TokenPipelines& pipelines = runtime->pipelines();
  runtime->tasks().spawn(krv::main(*runtime));

  krv::DexBatcher& batcher = runtime->engine().dex.batcher();
  std::size_t most_running = 0, most_dex_waiting = 0;
  // A row a minute (and one as the feed ends) shows whether the backlog grows.
  struct Row {
    double at_s;
    std::size_t running, waiting, dex_waiting;
  };
  std::vector<Row> rows;
  auto feed_end = SteadyClock::now() + std::chrono::milliseconds(200) +
                  std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
  std::size_t backlog_at_feed_end = 0;
  bool feed_ended = false;
  auto started = SteadyClock::now();
  auto next_row = started + std::chrono::seconds(60);
  asio::steady_timer sampler(io);
  // How late the sampler's timer fires: how long the engine's thread was busy elsewhere.
  std::vector<double> late_ms;
  late_ms.reserve(static_cast<std::size_t>((seconds + tail) * 50 + 100));
  std::function<void()> sample = [&] {
    auto now = SteadyClock::now();
    if (!late_ms.empty() || now > started)
      late_ms.push_back(std::chrono::duration<double, std::milli>(now - sampler.expiry()).count());
    most_running = std::max(most_running, pipelines.running());
    most_dex_waiting = std::max(most_dex_waiting, batcher.waiting());
    double at_s = std::chrono::duration<double>(now - started).count();
    if (now >= next_row) {
      rows.push_back({at_s, pipelines.running(), pipelines.waiting(), batcher.waiting()});
      next_row += std::chrono::seconds(60);
    }
    if (!feed_ended && now >= feed_end) {
      feed_ended = true;
      backlog_at_feed_end = pipelines.waiting();
      rows.push_back({at_s, pipelines.running(), pipelines.waiting(), batcher.waiting()});
    }
    sampler.expires_after(std::chrono::milliseconds(20));
    sampler.async_wait([&](boost::system::error_code ec) {
      if (!ec) sample();
    });
  };
  sample();
  asio::steady_timer end(io, std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds + tail + 1)));
  std::size_t backlog_at_end = 0;
  end.async_wait([&](boost::system::error_code) {
    backlog_at_end = pipelines.waiting();  // before stopping clears it
    rows.push_back({std::chrono::duration<double>(SteadyClock::now() - started).count(), pipelines.running(),
                    pipelines.waiting(), batcher.waiting()});
    sampler.cancel();
    runtime->tasks().cancel_all();
    io.stop();
  });
  auto begun = SteadyClock::now();
  io.run();
  auto ended = SteadyClock::now();

  std::size_t peak_backlog = pipelines.peak_waiting();
  std::size_t dropped = pipelines.dropped();
  std::size_t pipeline_cap = pipelines.max_running();
  runtime.reset();  // writes what the last second queued and closes the day file
  long hwm = vm_hwm_kb();
  for (tcp::acceptor* a : {&stream_acceptor, &dex_acceptor, &node_acceptor, &pubsub_acceptor}) a->close();
  server_io.stop();
  server_thread.join();
  // Subscriptions still open lived until the engine stopped.
  for (const auto& c : pubsub.all)
    for (const auto& [id, sub] : c->subscriptions)
      pubsub.subscribed_seconds += std::chrono::duration<double>(std::max(ended, sub.since) - sub.since).count();

  // Records back from the file, in order, matched to the hook's times.
  std::ifstream in(dir / "logs" / "bot.log");
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  const std::string head = "00:00:00 | ";
  std::vector<double> delays_ms;
  std::size_t index = 0, pos = 0, skipped = 0;
  const std::string marker = "| \n🚀 NEW TOKEN: ";
  while (pos < all.size()) {
    std::size_t next = all.find("\n" + head, pos);
    std::string record = all.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    auto at = record.find(marker);
    if (at != std::string::npos && index < record_times.size()) {
      std::string mint = record.substr(at + marker.size(), 44);
      auto sent = shared.sent.find(mint);
      if (sent != shared.sent.end())
        delays_ms.push_back(std::chrono::duration<double, std::milli>(record_times[index] - sent->second).count());
    }
    if (record.find("No data for") != std::string::npos) ++skipped;
    ++index;
    pos = next == std::string::npos ? all.size() : next + 1;
  }
  const RecordingFigures recorded = read_recordings(dir / "recordings");
  std::filesystem::remove_all(dir);

  // DexScreener requests: the most in any 60 s window, and the average rate.
  auto& reqs = shared.dex_requests;
  std::size_t most_in_minute = 0;
  for (std::size_t i = 0, j = 0; i < reqs.size(); ++i) {
    while (j < reqs.size() && reqs[j] - reqs[i] <= std::chrono::seconds(60)) ++j;
    most_in_minute = std::max(most_in_minute, j - i);
  }
  double span_s = reqs.size() > 1 ? std::chrono::duration<double>(reqs.back() - reqs.front()).count() : 0;
  std::size_t lookups = 0;
  for (auto n : shared.dex_mints) lookups += n;

  std::printf("rate %.1f tokens/s, feed %.0f s (+%.0f s tail), run %.1f s, recording %s, pairs for %.0f %% of tokens\n",
              rate, seconds, tail, std::chrono::duration<double>(ended - begun).count(), options.record.c_str(),
              options.pairs * 100);
  std::printf("tokens sent %zu, NEW TOKEN records %zu, assessments finished (no pair) %zu, pairs listed %zu, dropped %zu\n",
              shared.sent.size(), delays_ms.size(), skipped, shared.pairs_listed, dropped);
  std::printf("message -> NEW TOKEN record: median %.3f ms, p99 %.3f ms, max %.3f ms\n", percentile(delays_ms, 0.5),
              percentile(delays_ms, 0.99), delays_ms.empty() ? 0.0 : *std::max_element(delays_ms.begin(), delays_ms.end()));
  std::printf("pipeline cap %zu; largest backlog (tokens waiting for a pipeline): %zu; at the feed's end: %zu; "
              "at the run's end: %zu; most pipelines at once: %zu; most look-ups waiting in the batcher: %zu\n",
              pipeline_cap, peak_backlog, backlog_at_feed_end, backlog_at_end, most_running,
              most_dex_waiting);
  for (const Row& r : rows)
    std::printf("  at %6.1f s: running %zu, waiting %zu, look-ups waiting %zu\n", r.at_s, r.running, r.waiting,
                r.dex_waiting);
  std::printf("DexScreener: %zu requests carrying %zu look-ups (%.1f per request); most in any 60 s window: %zu; "
              "average %.1f / min\n",
              reqs.size(), lookups, reqs.empty() ? 0.0 : double(lookups) / double(reqs.size()), most_in_minute,
              span_s > 0 ? double(reqs.size()) / span_s * 60 : 0.0);
  std::printf("peak memory (VmHWM): %ld kB\n", hwm);
  late_ms.erase(late_ms.begin());  // the first call is no timer's
  std::printf("engine thread busy when a 20 ms timer was due (its lateness): median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              percentile(late_ms, 0.5), percentile(late_ms, 0.99),
              late_ms.empty() ? 0.0 : *std::max_element(late_ms.begin(), late_ms.end()));

  if (options.record == "on") {
    const double launches = static_cast<double>(shared.sent.size());
    std::printf("node websocket: %zu connections, %zu subscriptions (most at once %zu), %zu unsubscribed, "
                "%zu notifications (%.2f a subscribed curve a second)\n",
                pubsub.connections, pubsub.subscribes, pubsub.most_at_once, pubsub.unsubscribes, pubsub.notifications,
                pubsub.subscribed_seconds > 0 ? double(pubsub.notifications) / pubsub.subscribed_seconds : 0.0);
    std::printf("recording: %s in its files (%s a launch at this pace); rows:", megabytes(double(recorded.file_bytes)).c_str(),
                megabytes(launches > 0 ? double(recorded.file_bytes) / launches : 0).c_str());
    for (const auto& [kind, n] : recorded.rows) std::printf(" %s %llu", kind.c_str(), static_cast<unsigned long long>(n));
    std::printf("\n");
    if (recorded.paged && recorded.event_rows > 0 && recorded.price_rows > 0 && launches > 0) {
      // Each page's bytes shared by its rows: events by their bodies' share, prices alike.
      const double per_price = double(recorded.price_bytes) / double(recorded.price_rows);
      std::uint64_t payload = 0;
      for (const auto& [kind, bytes] : recorded.payload) payload += bytes;
      const double per_event_row = double(recorded.event_bytes) / double(recorded.event_rows);
      std::printf("  bytes a row, table and index: %.0f a price row; events %.0f on average (bodies:", per_price,
                  per_event_row);
      for (const auto& [kind, bytes] : recorded.payload)
        std::printf(" %s %.0f", kind.c_str(), double(bytes) / double(recorded.rows.at("events:" + kind)));
      std::printf(" on average)\n");
      // A launch's own rows (its message, pair, freeze read, assessment and the curve read
      // at its follow's start), at this run's mix; the follow's updates apart.
      const double followed = double(pubsub.subscribes);
      const double reads = std::min(followed, double(recorded.rows.count("prices:curve") ? recorded.rows.at("prices:curve") : 0));
      const double updates = double(recorded.price_rows) - reads;
      const double own = (double(recorded.event_bytes) + reads * per_price) / launches;
      const double updates_a_second = pubsub.subscribed_seconds > 0 ? updates / pubsub.subscribed_seconds : 0;
      // A day: 25,000 launches, the same share followed for record_follow_minutes, at most
      // record_follow_max at once; each followed curve changing as often as here.
      const double share = launches > 0 ? followed / launches : 0;
      const double follow_seconds = settings.RECORD_FOLLOW_MINUTES * 60;
      const double at_once = std::min(kLaunchesADay * share * follow_seconds / 86400.0, double(settings.RECORD_FOLLOW_MAX));
      const double update_rows = at_once * 86400.0 * updates_a_second;
      const double day = kLaunchesADay * own + update_rows * per_price;
      std::printf("  a launch's own rows: %s; followed: %.0f %% of launches; curve updates recorded: %.2f a followed "
                  "curve a second\n",
                  megabytes(own).c_str(), share * 100, updates_a_second);
      std::printf("  at %.0f launches a day (record_follow_minutes %.0f, record_follow_max %lld): %.0f curves followed "
                  "at once, %.1f M update rows; %s a day, %s a launch (%s of it the launches' own rows)\n",
                  kLaunchesADay, settings.RECORD_FOLLOW_MINUTES, static_cast<long long>(settings.RECORD_FOLLOW_MAX),
                  at_once, update_rows / 1e6, megabytes(day).c_str(), megabytes(day / kLaunchesADay).c_str(),
                  megabytes(own).c_str());
    }
  }
  if (delays_ms.size() < shared.sent.size()) {
    // Figures over tokens the engine never took in measure nothing.
    std::fprintf(stderr, "krv_bench_stream: only %zu of %zu tokens were announced; see the engine's log\n",
                 delays_ms.size(), shared.sent.size());
    return 1;
  }
  return 0;
}
