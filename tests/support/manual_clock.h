// A clock that stands still until told to move: the silence rules of the
// connection and of the SFTP engine are measured on the Clock they are given,
// so a test drives them through minutes of the server's silence in
// microseconds of its own.
#pragma once

#include "base/clock.h"

namespace respaldo::testing {

class ManualClock : public Clock {
 public:
  time_point now() const override { return now_; }
  void advance(duration by) { now_ += by; }

 private:
  // Well past the clock's epoch, so that no test meets an edge of its range.
  time_point now_ = time_point{} + std::chrono::hours(24);
};

}  // namespace respaldo::testing
