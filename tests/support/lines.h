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

// The check's report with its round-trip line taken out, for comparing the
// rest as it stands: the round trip is the machine's. `found`: the line was
// there, in its shape, with what it says of "auto" sessions where they are.
inline std::string without_round_trip_line(const std::string& report, bool auto_sessions, bool& found) {
  const std::regex line(std::string("Round trip: [0-9]+(\\.[0-9])? ms at the opening; a session carries one window "
                                    "of [0-9]+(\\.[0-9])? MiB a round trip at most, [0-9]+ MiB/s") +
                        (auto_sessions ? ", and more sessions open while those writing large copies carry half that "
                                         "or more"
                                       : "") +
                        "\n");
  std::smatch match;
  found = std::regex_search(report, match, line);
  if (!found) return report;
  return match.prefix().str() + match.suffix().str();
}

}  // namespace respaldo::testing
