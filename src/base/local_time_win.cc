#include "base/local_time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace respaldo {

std::string local_timestamp(std::chrono::system_clock::time_point when) {
  const __time64_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // Without a local time (none known for the instant) the line still gets
  // one: UTC, which says so by its offset.
  if (::_localtime64_s(&local, &seconds) != 0 && ::_gmtime64_s(&local, &seconds) != 0) return "-";
  // The C library's %z gives the zone's name here, not its offset: the offset
  // is the local time read back as if it were UTC, less the real instant.
  std::tm as_utc = local;
  const __time64_t local_as_utc = ::_mkgmtime64(&as_utc);
  const long long offset_minutes = local_as_utc == -1 ? 0 : (local_as_utc - seconds) / 60;
  const long long magnitude = std::llabs(offset_minutes);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %c%02lld%02lld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

}  // namespace respaldo
