#include "base/interrupt.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/failure.h"

namespace respaldo {
namespace {

std::atomic<bool> g_requested{false};

// Runs on a thread of its own that the system starts for each console event.
// Waits on sockets look at the flag at short intervals, so a request stuck on
// the network never makes the user wait.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_requested.store(true);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process as soon as this returns (and after a few
      // seconds in any case); holding it back gives the run its bounded time
      // to close the connection, after which the process ends on its own.
      g_requested.store(true);
      ::Sleep(10000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void install_interrupt_handler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // A process started in a new process group ignores Ctrl+C unless it asks for it.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool interrupt_requested() { return g_requested.load(); }

void throw_if_interrupted() {
  if (interrupt_requested()) throw Interrupted{};
}

void pause_unless_interrupted(std::chrono::milliseconds how_long) {
  // The console's handler runs on a thread of its own and only sets the
  // flag: the wait looks at it in short slices.
  constexpr std::chrono::milliseconds kSlice{100};
  const auto until = std::chrono::steady_clock::now() + how_long;
  for (;;) {
    throw_if_interrupted();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return;
    ::Sleep(static_cast<DWORD>(std::min(left, kSlice).count()));
  }
}

void request_interrupt() { g_requested.store(true); }

void reset_interrupt() { g_requested.store(false); }

}  // namespace respaldo
