#include "engine/base/log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "engine/text/format.h"

namespace krv {

namespace {
const char* level_name(Level level) {
  switch (level) {
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}
}  // namespace

std::string local_time_of_day() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &parts);
  return buf;
}

std::string format_record(std::string_view time_of_day, Level level, std::string_view message) {
  std::string record;
  record.reserve(time_of_day.size() + message.size() + 20);
  record.append(time_of_day).append(" | ").append(level_name(level)).append(" | ");
  record.append(message).append("\n");
  return record;
}

Logger::~Logger() {
  if (file_) std::fclose(file_);
}

void Logger::open(const std::string& dir, const std::string& file) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw std::runtime_error("cannot create log directory '" + dir + "': " + ec.message());
  file_ = std::fopen(file.c_str(), "a");
  if (!file_) throw std::runtime_error("cannot open log file '" + file + "': " + std::strerror(errno));
}

void Logger::write(Level level, std::string_view message) {
  // No control character reaches the file or the console raw: an escape sequence, a
  // carriage return or a NUL from outside can neither rewrite a line nor make the log
  // binary. Line feeds are the engine's own (a blank line before a token, a two-line
  // refusal); text from outside reaches a record through text::excerpt, which escapes them.
  std::string record = format_record(time_of_day ? time_of_day() : local_time_of_day(), level,
                                     text::escape_controls(message, /*keep_line_feeds=*/true));
  // A destination that fails (full disk, closed console) must not stop the other.
  if (file_) {
    std::fwrite(record.data(), 1, record.size(), file_);
    std::fflush(file_);
  }
  std::fwrite(record.data(), 1, record.size(), stderr);
}

}  // namespace krv
