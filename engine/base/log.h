#pragma once
// The engine's log: one record per event, to logs/bot.log and to standard error.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace krv {

inline constexpr const char* LOG_DIR = "logs";
inline constexpr const char* LOG_FILE = "logs/bot.log";

enum class Level { Info, Warning, Error };

// Writes records synchronously, in call order, flushing the file after each; every
// control character but the line feed is escaped (see text::escape_controls).
class Logger {
 public:
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Creates logs/ and opens logs/bot.log for appending; throws std::runtime_error.
  void open(const std::string& dir = LOG_DIR, const std::string& file = LOG_FILE);

  void info(std::string_view message) { write(Level::Info, message); }
  void warning(std::string_view message) { write(Level::Warning, message); }
  void error(std::string_view message) { write(Level::Error, message); }
  void write(Level level, std::string_view message);

  // The local time of day used in each record; tests may replace it.
  std::function<std::string()> time_of_day;

 private:
  std::FILE* file_ = nullptr;
};

// "HH:MM:SS | LEVEL | message\n"
std::string format_record(std::string_view time_of_day, Level level, std::string_view message);
std::string local_time_of_day();

}  // namespace krv
