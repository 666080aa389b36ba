// The run's limit on the rate of file data it sends (max_rate), one budget for
// every SFTP session of the connection: a token bucket. Data is counted where
// the engine takes it from the local file into a write request, so the limit
// holds for what leaves, whatever the number of sessions.
//
// Over any stretch of time the data taken is at most the burst plus the rate
// times the stretch: the burst is what a budget left unused for a while lets
// go at once, enough for one of the largest writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/clock.h"

namespace respaldo {

class RateBudget {
 public:
  // `bytes_per_second` must be at least 1.
  RateBudget(std::uint64_t bytes_per_second, const Clock& clock = steady_clock());

  // Bytes that may be taken now.
  std::uint64_t available();
  // Takes `bytes`, at most what available() said.
  void take(std::uint64_t bytes);
  // When `bytes` (at most the burst) will be available, if nothing else is
  // taken meanwhile.
  Clock::time_point when_available(std::uint64_t bytes);

  std::uint64_t burst() const { return burst_; }
  std::uint64_t bytes_per_second() const { return rate_; }

  // The burst: a quarter of a second's worth, and never less than the largest
  // write the engine sends, so that any write can go.
  static constexpr std::uint64_t kLeastBurst = 256 * 1024;

 private:
  void refill();

  std::uint64_t rate_;
  std::uint64_t burst_;
  const Clock& clock_;
  // Tokens in millionths of a byte, so that a low rate loses nothing to
  // rounding between two short refills.
  std::uint64_t micro_tokens_;
  Clock::time_point filled_at_;
};

}  // namespace respaldo
