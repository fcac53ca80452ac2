#pragma once
// An engine for the trading tests: a clock the test sets, the log in a temporary
// file, and a local HTTP service on 127.0.0.1 whose answers the test chooses.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <functional>
#include <map>
#include <unistd.h>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/engine.h"
#include "engine/log.h"
#include "engine/net/tls.h"
#include "engine/settings.h"

namespace krv::trade_testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

class ManualClock : public Clock {
 public:
  double t = 1'700'000'000.0;  // 2023-11-14 22:13:20 UTC
  double now() const override { return t; }
  // Sets the time to `hour`:`minute`:`second` UTC of the clock's current day.
  void set_utc(int hour, int minute = 0, double second = 0) {
    double day = std::floor(t / 86400.0) * 86400.0;
    t = day + hour * 3600.0 + minute * 60.0 + second;
  }
};

struct Answer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::string body;
};

// Answers every request through `handler`, on the test's own io_context.
class FakeService {
 public:
  explicit FakeService(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  std::function<Answer(const SeenRequest&)> handler = [](const SeenRequest&) { return Answer{200, "{}"}; };
  std::vector<SeenRequest> requests;

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    try {
      for (;;) {
        http::request<http::string_body> req;
        co_await http::async_read(socket, buffer, req, asio::use_awaitable);
        SeenRequest seen{std::string(req.method_string()), std::string(req.target()), req.body()};
        requests.push_back(seen);
        Answer answer = handler(seen);
        if (answer.delay.count() > 0) {
          asio::steady_timer timer(socket.get_executor(), answer.delay);
          co_await timer.async_wait(asio::use_awaitable);
        }
        http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
        res.set(http::field::content_type, "application/json");
        res.body() = answer.body;
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        co_await http::async_write(socket, res, asio::use_awaitable);
        if (!req.keep_alive()) break;
      }
    } catch (const std::exception&) {
    }
  }

  asio::ip::tcp::acceptor acceptor_;
};

struct Record {
  std::string level;
  std::string message;
  bool operator==(const Record&) const = default;
};

class Harness {
 public:
  explicit Harness(Settings s = Settings{}) : dir_(make_dir()), service(io) {
    log.time_of_day = [] { return std::string("00:00:00"); };
    log.open(dir_.string(), (dir_ / "bot.log").string());
    s.endpoints.jupiter_price = service.url() + "/price?ids=";
    s.endpoints.jupiter_swap = service.url() + "/swap/v1";
    s.endpoints.pump_api = service.url();
    s.endpoints.telegram_api = service.url();
    engine = std::make_unique<Engine>(io.get_executor(), std::move(s), log, clock, tls);
  }
  ~Harness() {
    engine.reset();
    std::filesystem::remove_all(dir_);
  }

  // Runs `task` to its end; other spawned work runs alongside.
  template <typename T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      out = std::move(value);
    });
    drive([&] { return out.has_value() || failure; });
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
  void run(asio::awaitable<void> task) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    drive([&] { return done; });
    if (failure) std::rethrow_exception(failure);
  }

  // Runs the io_context until `finished` holds.
  template <typename F>
  void drive(F finished) {
    io.restart();
    while (!finished()) {
      if (io.run_one_for(std::chrono::seconds(30)) == 0) throw std::runtime_error("test task stalled");
    }
  }

  // The price service answers /price?ids=<mint> from this table; a missing entry gets "{}".
  void serve_prices(std::map<std::string, double>* prices) {
    service.handler = [prices](const SeenRequest& r) {
      auto at = r.target.find("ids=");
      std::string mint = at == std::string::npos ? "" : r.target.substr(at + 4);
      auto it = prices->find(mint);
      if (it == prices->end()) return Answer{200, "{}"};
      std::ostringstream body;
      body.precision(17);
      body << "{\"" << mint << "\":{\"usdPrice\":" << it->second << ",\"decimals\":6}}";
      return Answer{200, body.str()};
    };
  }

  std::vector<Record> records() const {
    std::ifstream in(dir_ / "bot.log");
    std::vector<Record> out;
    std::string line;
    while (std::getline(in, line)) {
      auto first = line.find(" | ");
      auto second = first == std::string::npos ? first : line.find(" | ", first + 3);
      if (line.rfind("00:00:00 | ", 0) == 0 && second != std::string::npos)
        out.push_back({line.substr(first + 3, second - first - 3), line.substr(second + 3)});
      else if (!out.empty())
        out.back().message += "\n" + line;
    }
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& r : records()) out.push_back(r.message);
    return out;
  }
  std::size_t count(const std::string& message) const {
    std::size_t n = 0;
    for (auto& m : messages()) n += m == message;
    return n;
  }

  asio::io_context io{1};
  ManualClock clock;
  Logger log;
  net::TlsContext tls;

 private:
  static std::filesystem::path make_dir() {
    static int counter = 0;
    auto dir = std::filesystem::temp_directory_path() /
               ("krv-trade-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(dir);
    return dir;
  }
  std::filesystem::path dir_;

 public:
  FakeService service;
  std::unique_ptr<Engine> engine;
};

}  // namespace krv::trade_testing
