/*
 * Sets up an Engine whose log goes to a directory of its own, lets a test drive coroutines on it,
 * and reads back what was logged. The constructor opens the log with a fixed time of day before it
 * builds the Engine on io's executor. A test then works through run or run_together, which block
 * until their tasks have ended, and checks records or messages, which parse the log file afresh on
 * each call.
 */
#pragma once
// An Engine for unit tests: its own io_context, a log file in a temporary
// directory, and the records read back from it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/engine.h"
#include "engine/log.h"
#include "engine/net/tls.h"
#include "engine/settings.h"

namespace krv::unit {

struct Record {
  std::string level;
  std::string message;
  bool operator==(const Record&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Record& r) { return os << r.level << " | " << r.message; }

class EngineFixture {
 public:
  explicit EngineFixture(Settings settings = tuned_defaults()) {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("krv-unit-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    // records() splits the file at this exact time, so this text and the head string there must
    // change together.
    log_.time_of_day = [] { return std::string("00:00:00"); };
    log_.open(dir_.string(), (dir_ / "bot.log").string());
    engine_ = std::make_unique<Engine>(io.get_executor(), std::move(settings), log_, clock_, tls_);
  }
  ~EngineFixture() {
    // The Engine goes before the directory that holds its log; the error_code overload below keeps
    // a failed removal from throwing out of the destructor.
    engine_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static Settings tuned_defaults() {
    Settings s;
    // A throwaway logger, since this runs as a default argument, before the fixture's own log
    // exists.
    Logger quiet;
    const EngineProfile* active = nullptr;
    apply_engine_to_globals(s, active, ELITE, quiet);
    return s;
  }

  Engine& engine() { return *engine_; }
  Logger& log() { return log_; }

  std::vector<Record> records() const {
    std::ifstream in(dir_ / "bot.log");
    std::stringstream buf;
    buf << in.rdbuf();
    std::string text = buf.str();
    std::vector<Record> out;
    const std::string head = "00:00:00 | ";
    std::size_t pos = 0;
    while (pos < text.size()) {
      // A record ends only where a line break is followed by the fixed time, so a message of
      // several lines stays one record.
      std::size_t next = text.find("\n" + head, pos);
      std::string record = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      if (next == std::string::npos && !record.empty() && record.back() == '\n') record.pop_back();
      record.erase(0, head.size());
      // The first bar ends the level and later ones belong to the message: "INFO | a | b" gives
      // "INFO" and "a | b".
      auto bar = record.find(" | ");
      out.push_back({record.substr(0, bar), record.substr(bar + 3)});
      pos = next == std::string::npos ? text.size() : next + 1;
    }
    return out;
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& r : records()) out.push_back(r.message);
    return out;
  }

  // Runs a coroutine to its end on the fixture's io_context and gives its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    // Stops as soon as the task ends: local servers would keep the context busy for ever.
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      // On failure the value is only a default-constructed T, so it is not kept.
      if (!e) result.emplace(std::move(value));
      io.stop();
    });
    // An earlier run ended with stop(), and a stopped context would return from run() at once.
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  // Starts the tasks together and runs until every one has ended.
  void run_together(std::vector<boost::asio::awaitable<void>> tasks) {
    std::size_t left = tasks.size();
    std::exception_ptr failure;
    for (auto& t : tasks)
      boost::asio::co_spawn(io, std::move(t), [&](std::exception_ptr e) {
        // A failure does not cut the other tasks short: the countdown goes on, and the last
        // exception stored is the one rethrown.
        if (e) failure = e;
        if (--left == 0) io.stop();
      });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
  }

  boost::asio::io_context io;

 private:
  std::filesystem::path dir_;
  Logger log_;
  Clock clock_;
  net::TlsContext tls_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace krv::unit
