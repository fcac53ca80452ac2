#include "engine/base/clock.h"

#include <chrono>
#include <cmath>

namespace krv {

double Clock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

int Clock::utc_hour() const {
  std::time_t seconds = static_cast<std::time_t>(std::floor(now()));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return parts.tm_hour;
}

}  // namespace krv
