// The lines a run printed, compared as a set or searched for one.
#pragma once

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace respaldo::testing {

using Lines = std::vector<std::string>;

inline Lines sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

inline bool has_line(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline bool has_line(const Lines& lines, const std::regex& line) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, line); });
}

}  // namespace respaldo::testing
