#pragma once
// An Engine for unit tests: its own io_context, settings, a log file in a temporary
// directory with its records read back, and coroutines run to their end.

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/base/settings.h"
#include "engine/net/tls.h"
#include "engine/run/runtime.h"
#include "engine/trade/engine.h"
#include "unit/support/run_to_end.h"

namespace krv::unit {

struct Record {
  std::string level;
  std::string message;
  bool operator==(const Record&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Record& r) { return os << r.level << " | " << r.message; }

// A clock that moves only when the test sets it.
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

class EngineFixture {
 public:
  struct NoEngine {};
  // For fixtures that choose settings or a clock first and then call start().
  static constexpr NoEngine no_engine{};

  explicit EngineFixture(Settings settings = tuned_defaults()) : EngineFixture(no_engine) {
    start(std::move(settings));
  }
  explicit EngineFixture(NoEngine) : dir_(make_dir()) {
    log_.time_of_day = [] { return std::string("00:00:00"); };
    log_.open(dir_.string(), (dir_ / "bot.log").string());
  }
  ~EngineFixture() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  EngineFixture(const EngineFixture&) = delete;
  EngineFixture& operator=(const EngineFixture&) = delete;

  static Settings tuned_defaults() {
    Settings s;
    Logger quiet;
    const EngineProfile* active = nullptr;
    apply_engine_to_globals(s, active, ELITE, quiet);
    return s;
  }

  // (Re)creates the engine, as krv_core builds it, on this fixture's io_context and
  // log; `clock` must outlive it.
  Engine& start(Settings settings, Clock& clock) {
    runtime_.reset();
    runtime_ = std::make_unique<Runtime>(io.get_executor(), std::move(settings), ELITE, log_, clock, tls_,
                                         journal_file());
    return runtime_->engine();
  }
  Engine& start(Settings settings) { return start(std::move(settings), system_clock_); }
  // Ends the engine before what it refers to goes.
  void stop() { runtime_.reset(); }

  Engine& engine() { return runtime_->engine(); }
  // Kept across start()s, as krv_core keeps its journal across runs.
  std::filesystem::path journal_file() const { return dir_ / "journal.sqlite3"; }
  Runtime& runtime() { return *runtime_; }
  Logger& log() { return log_; }

  // Empties the log file, so that records() gives only what comes after.
  void clear_log() { std::filesystem::resize_file(dir_ / "bot.log", 0); }

  // "00:00:00 | LEVEL | message" lines; a line without that head continues the message before.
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

  // Runs `task` to its end on the fixture's io_context; other spawned work runs alongside.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_to_end(io, std::move(task));
  }

  // Runs the io_context until `finished` holds.
  template <class F>
  void drive(F finished) {
    unit::drive(io, std::move(finished));
  }

  // Starts the tasks together and runs until every one has ended.
  void run_together(std::vector<boost::asio::awaitable<void>> tasks) {
    std::size_t left = tasks.size();
    std::exception_ptr failure;
    for (auto& t : tasks)
      boost::asio::co_spawn(io, std::move(t), [&](std::exception_ptr e) {
        if (e) failure = e;
        --left;
      });
    drive([&] { return left == 0; });
    if (failure) std::rethrow_exception(failure);
  }

  // Declared first so that it outlives everything that holds its handlers.
  boost::asio::io_context io{1};

 private:
  static std::filesystem::path make_dir() {
    static int counter = 0;
    auto dir = std::filesystem::temp_directory_path() /
               ("krv-unit-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(dir);
    return dir;
  }

  std::filesystem::path dir_;
  Logger log_;
  Clock system_clock_;
  net::TlsContext tls_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace krv::unit
