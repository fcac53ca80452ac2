#pragma once
// Wall-clock time; tests replace it with a clock they set.

#include <ctime>

namespace krv {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch.
  virtual double now() const;
  // Hour of the day in UTC, 0 to 23.
  int utc_hour() const;
};

}  // namespace krv
