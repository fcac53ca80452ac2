// krv_bench_stream: feeds N new tokens a second through the real listener, against a
// local stream and a local DexScreener that never lists a pair, and reports:
//  - the delay from a message's send to its "🚀 NEW TOKEN" record (median, p99, max),
//  - the largest backlog of tokens waiting for a pipeline, the backlog when the feed ends and
//    at the end of the run, and the most pipelines at once,
//  - once a minute: pipelines running, tokens waiting, look-ups waiting in the DexScreener batcher,
//  - DexScreener requests per minute (the most in any 60 s window, and on average),
//  - peak memory (VmHWM of the whole process: engine and local servers).
//
// The engine runs on the main thread exactly as krv_core runs it; the local servers run
// on a second thread with their own io_context, so that serving them costs the engine
// nothing. Record times are taken by the logger's time-of-day hook, which is called once
// per record just before the record is written; the k-th hook call belongs to the k-th
// record of the log file. Standard error (the console copy of every record) goes to
// /dev/null.
//
// Usage: krv_bench_stream <tokens per second> <seconds of feed> [seconds of tail]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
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
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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
#include "engine/run/runtime.h"
#include "engine/run/token_pipeline.h"
#include "engine/services/dex_batcher.h"
#include "engine/services/dexscreener.h"
#include "engine/trade/engine.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Shared {
  std::mutex mutex;
  std::map<std::string, SteadyClock::time_point> sent;  // mint -> send time
  std::vector<SteadyClock::time_point> dex_requests;
  std::vector<std::size_t> dex_mints;  // mints per request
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

asio::awaitable<void> serve_dex(tcp::socket socket, Shared& shared) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    http::request<http::string_body> request;
    co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string target(request.target());
    {
      std::lock_guard lock(shared.mutex);
      shared.dex_requests.push_back(SteadyClock::now());
      shared.dex_mints.push_back(static_cast<std::size_t>(std::count(target.begin(), target.end(), ',') + 1));
    }
    http::response<http::string_body> response{http::status::ok, 11};
    response.set(http::field::content_type, "application/json");
    response.body() = R"({"schemaVersion":"1.0.0","pairs":null})";
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stdout, "usage: %s <tokens per second> <seconds of feed> [seconds of tail]\n", argv[0]);
    return 2;
  }
  double rate = std::atof(argv[1]);
  double seconds = std::atof(argv[2]);
  double tail = argc > 3 ? std::atof(argv[3]) : 15.0;

  // Servers on their own thread.
  Shared shared;
  asio::io_context server_io(1);
  tcp::acceptor stream_acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::acceptor dex_acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(server_io,
                 accept_loop(stream_acceptor, [&](tcp::socket s) { return feed_stream(std::move(s), shared, rate, seconds); }),
                 asio::detached);
  asio::co_spawn(server_io, accept_loop(dex_acceptor, [&](tcp::socket s) { return serve_dex(std::move(s), shared); }),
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

  krv::Settings settings;
  settings.endpoints.pump_ws = "ws://127.0.0.1:" + std::to_string(stream_acceptor.local_endpoint().port()) + "/api/data";
  settings.endpoints.dexscreener_tokens =
      "http://127.0.0.1:" + std::to_string(dex_acceptor.local_endpoint().port()) + "/latest/dex/tokens/";
  settings.endpoints.solana_rpc = "http://127.0.0.1:1";  // nothing reaches outside

  asio::io_context io(1);
  krv::Clock clock;
  krv::net::TlsContext tls;
  const krv::EngineProfile* profile = nullptr;
  krv::apply_engine_to_globals(settings, profile, krv::ELITE, log);
  krv::Runtime runtime(io.get_executor(), settings, *profile, log, clock, tls, dir / "journal-dry.sqlite3");
  krv::TokenPipelines& pipelines = runtime.pipelines();
  runtime.tasks().spawn(krv::main(runtime));

  krv::DexBatcher& batcher = runtime.engine().dex.batcher();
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
  std::function<void()> sample = [&] {
    auto now = SteadyClock::now();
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
    runtime.tasks().cancel_all();
    io.stop();
  });
  auto begun = SteadyClock::now();
  io.run();
  auto ended = SteadyClock::now();

  std::size_t peak_backlog = pipelines.peak_waiting();
  std::size_t dropped = pipelines.dropped();
  long hwm = vm_hwm_kb();
  stream_acceptor.close();
  dex_acceptor.close();
  server_io.stop();
  server_thread.join();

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

  std::printf("rate %.1f tokens/s, feed %.0f s (+%.0f s tail), run %.1f s\n", rate, seconds, tail,
              std::chrono::duration<double>(ended - begun).count());
  std::printf("tokens sent %zu, NEW TOKEN records %zu, assessments finished (no pair) %zu, dropped %zu\n",
              shared.sent.size(), delays_ms.size(), skipped, dropped);
  std::printf("message -> NEW TOKEN record: median %.3f ms, p99 %.3f ms, max %.3f ms\n", percentile(delays_ms, 0.5),
              percentile(delays_ms, 0.99), delays_ms.empty() ? 0.0 : *std::max_element(delays_ms.begin(), delays_ms.end()));
  std::printf("pipeline cap %zu; largest backlog (tokens waiting for a pipeline): %zu; at the feed's end: %zu; "
              "at the run's end: %zu; most pipelines at once: %zu; most look-ups waiting in the batcher: %zu\n",
              pipelines.max_running(), peak_backlog, backlog_at_feed_end, backlog_at_end, most_running,
              most_dex_waiting);
  for (const Row& r : rows)
    std::printf("  at %6.1f s: running %zu, waiting %zu, look-ups waiting %zu\n", r.at_s, r.running, r.waiting,
                r.dex_waiting);
  std::printf("DexScreener: %zu requests carrying %zu look-ups (%.1f per request); most in any 60 s window: %zu; "
              "average %.1f / min\n",
              reqs.size(), lookups, reqs.empty() ? 0.0 : double(lookups) / double(reqs.size()), most_in_minute,
              span_s > 0 ? double(reqs.size()) / span_s * 60 : 0.0);
  std::printf("peak memory (VmHWM): %ld kB\n", hwm);
  if (delays_ms.size() < shared.sent.size()) {
    // Figures over tokens the engine never took in measure nothing.
    std::fprintf(stderr, "krv_bench_stream: only %zu of %zu tokens were announced; see the engine's log\n",
                 delays_ms.size(), shared.sent.size());
    return 1;
  }
  return 0;
}
