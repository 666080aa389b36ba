/*
 * Supplies the single shared clock, built on the first call and alive until exit.
 */
#include "base/clock.h"

namespace respaldo {
namespace {

class SteadyClock : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace respaldo
