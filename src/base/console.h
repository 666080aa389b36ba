// Where the run's report lines go.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace respaldo {

class Console {
 public:
  virtual ~Console() = default;
  // Writes one line (UTF-8, without its line feed) and flushes it; throws a
  // Failure when it cannot be written.
  virtual void line(std::string_view text) = 0;
};

// Standard output, written with write(2) so that every line leaves at once and a
// failed or partial write is seen.
class StdoutConsole : public Console {
 public:
  void line(std::string_view text) override;
};

// Keeps the lines in memory; for tests.
class MemoryConsole : public Console {
 public:
  void line(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

}  // namespace respaldo
