// The rate budget (max_rate) as a bound: over every stretch of time the data
// taken stays within the burst plus the rate times the stretch, and a taker
// that always wants more gets close to the rate. Driven by a manual clock:
// nothing here waits.
#include "sftp/rate_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/manual_clock.h"
#include "support/named_cases.h"

namespace respaldo {
namespace {

using namespace std::chrono_literals;
using testing::PrintTo;

struct RateCase {
  std::string name;
  std::uint64_t rate;          // bytes per second
  std::uint64_t write;         // what the taker asks for each time
  std::chrono::microseconds step;  // how far the clock moves between tries
};

class RateBudgetTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateBudgetTest, DataTakenStaysWithinTheBurstPlusTheRateOverEveryStretch) {
  const RateCase& c = GetParam();
  testing::ManualClock clock;
  RateBudget budget(c.rate, clock);
  // (time, bytes taken so far) after every try.
  std::vector<std::pair<Clock::time_point, std::uint64_t>> taken_at{{clock.now(), 0}};
  std::uint64_t taken = 0;
  constexpr int kTries = 3000;
  for (int i = 0; i < kTries; ++i) {
    // A taker like the engine: it takes a whole write when the budget has it.
    if (budget.available() >= c.write) {
      budget.take(c.write);
      taken += c.write;
    } else {
      // What it is told to wait for is no earlier than when it can go.
      const auto wake = budget.when_available(c.write);
      EXPECT_GE(wake, clock.now());
    }
    // Uneven steps, as a real run's waits are.
    clock.advance(c.step * (1 + i % 3));
    taken_at.emplace_back(clock.now(), taken);
  }
  // Every stretch between two tries, up to a window's length.
  for (std::size_t from = 0; from < taken_at.size(); from += 7) {
    for (std::size_t to = from + 1; to < taken_at.size() && to < from + 400; ++to) {
      const double seconds = std::chrono::duration<double>(taken_at[to].first - taken_at[from].first).count();
      const double allowed = static_cast<double>(budget.burst()) + static_cast<double>(c.rate) * seconds;
      ASSERT_LE(static_cast<double>(taken_at[to].second - taken_at[from].second), allowed)
          << "from try " << from << " to " << to;
    }
  }
  // And over the whole run, the taker was not held below the rate.
  const double total_seconds = std::chrono::duration<double>(taken_at.back().first - taken_at.front().first).count();
  EXPECT_GE(static_cast<double>(taken) + static_cast<double>(c.write),
            static_cast<double>(c.rate) * total_seconds * 0.95);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, RateBudgetTest,
    ::testing::Values(RateCase{"SlowLinkLargeWrites", 100 * 1024, 255 * 1024, 100ms},
                      RateCase{"SlowLinkSmallWrites", 64 * 1024, 4096, 10ms},
                      RateCase{"FastLinkLargeWrites", 100 * 1024 * 1024, 255 * 1024, 1ms},
                      RateCase{"OddRateOddSteps", 1000003, 32 * 1024, 3ms}),
    testing::CaseName());

TEST(RateBudget, ABudgetLeftUnusedGivesNoMoreThanItsBurst) {
  testing::ManualClock clock;
  RateBudget budget(1024 * 1024, clock);
  budget.take(budget.available());
  clock.advance(std::chrono::hours(5));
  EXPECT_EQ(budget.available(), budget.burst());
  EXPECT_EQ(budget.burst(), 256u * 1024u);
}

}  // namespace
}  // namespace respaldo
