#pragma once

#include <chrono>
#include <string>

namespace respaldo::testing {

// A real pseudo-terminal of a chosen width, for a child whose error stream
// must be a terminal: the child gets terminal_side() (SubprocessOptions::
// stderr_to), the test reads every byte it wrote from the other side. Raw:
// the bytes arrive exactly as written, line ends untranslated.
class PseudoTerminal {
 public:
  explicit PseudoTerminal(unsigned short columns, unsigned short rows = 24);
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // The side a program writes to (close-on-exec: only a child that is given
  // it explicitly has it).
  int terminal_side() const { return terminal_; }
  // Closes the test's own copy of that side, once the child has its own.
  void close_terminal_side();

  // Everything written to the terminal until every program that had it open
  // closed it, or `timeout` passed (a test failure then).
  std::string read_until_closed(std::chrono::milliseconds timeout);

 private:
  int controller_ = -1;
  int terminal_ = -1;
};

}  // namespace respaldo::testing
