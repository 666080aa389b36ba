// The computer's local date and time, for lines a person reads.
#pragma once

#include <chrono>
#include <string>

namespace respaldo {

// "2026-12-15 23:01:07 +0100": the local date and time of `when` and the
// offset from UTC in force then. The offset is given because a log read the
// morning after may span a change of summer time, and a reader elsewhere
// must still be able to place the lines.
std::string local_timestamp(std::chrono::system_clock::time_point when);

}  // namespace respaldo
