// The time the silence rules are measured in. The connection and the SFTP
// engine read the one clock the run hands them, so that a test can drive both
// limits in milliseconds with a clock of its own instead of waiting them out.
#pragma once

#include <chrono>

namespace respaldo {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
};

// The machine's monotonic clock: what every run uses.
const Clock& steady_clock();

}  // namespace respaldo
