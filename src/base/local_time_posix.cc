#include "base/local_time.h"

#include <ctime>

namespace respaldo {

std::string local_timestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // Without a local time (none known for the instant) the line still gets
  // one: UTC, which says so by its offset.
  if (::localtime_r(&seconds, &local) == nullptr && ::gmtime_r(&seconds, &local) == nullptr) return "-";
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
  return std::string(text, length);
}

}  // namespace respaldo
