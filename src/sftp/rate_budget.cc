/*
 * Keeps a stock of tokens that grows with the clock up to the burst. available(), take() and
 * when_available() each call refill() first, so no timer is needed.
 */
#include "sftp/rate_budget.h"

#include <algorithm>
#include <chrono>

namespace respaldo {

namespace {
constexpr std::uint64_t kMicro = 1000000;
}

RateBudget::RateBudget(std::uint64_t bytes_per_second, const Clock& clock)
    : rate_(std::max<std::uint64_t>(bytes_per_second, 1)),
      burst_(std::max(kLeastBurst, rate_ / 4)),
      clock_(clock),
      micro_tokens_(burst_ * kMicro),
      filled_at_(clock.now()) {}

void RateBudget::refill() {
  const auto now = clock_.now();
  if (now <= filled_at_) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - filled_at_).count();
  // rate x microseconds is the millionths of a byte earned.
  const std::uint64_t cap = burst_ * kMicro;
  // Dividing first keeps a long idle time from overflowing the product: at 1048576 bytes per
  // second the burst is 262144, and from 250001 microseconds on the bucket is simply full.
  const auto earned = static_cast<std::uint64_t>(elapsed) >= cap / rate_ + 1
                          ? cap
                          : rate_ * static_cast<std::uint64_t>(elapsed);
  micro_tokens_ = std::min(cap, micro_tokens_ + earned);
  // Only the time turned into tokens is used up: a remainder below a
  // microsecond stays for the next refill.
  filled_at_ += std::chrono::microseconds(elapsed);
}

std::uint64_t RateBudget::available() {
  refill();
  return micro_tokens_ / kMicro;
}

void RateBudget::take(std::uint64_t bytes) {
  refill();
  const std::uint64_t wanted = bytes * kMicro;
  micro_tokens_ = wanted >= micro_tokens_ ? 0 : micro_tokens_ - wanted;
}

Clock::time_point RateBudget::when_available(std::uint64_t bytes) {
  refill();
  // The bucket never holds more than the burst, so a larger wish is cut to it.
  const std::uint64_t wanted = std::min(bytes, burst_) * kMicro;
  if (micro_tokens_ >= wanted) return clock_.now();
  const std::uint64_t missing = wanted - micro_tokens_;
  // Rounded up, or the caller would wake too early: 10 missing at rate 3 takes 4 microseconds.
  const std::uint64_t micros = (missing + rate_ - 1) / rate_;
  return filled_at_ + std::chrono::microseconds(micros);
}

}  // namespace respaldo
