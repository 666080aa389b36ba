// The user's interruption (Ctrl+C, SIGINT/SIGTERM; on Windows the console's
// control events) as a flag that blocking waits watch, so that a request stuck on
// the network never makes Ctrl+C wait.
#pragma once

#include <chrono>

namespace respaldo {

// Installs the handlers once; later calls do nothing.
void install_interrupt_handler();

// True once the user has asked the run to stop.
bool interrupt_requested();

// Throws Interrupted when the user has asked the run to stop.
void throw_if_interrupted();

#ifndef _WIN32
// A descriptor that becomes readable once an interruption is requested, for
// waits on sockets to include in their poll set; -1 before the handler is
// installed. (Windows' waits look at the flag in short slices instead: its
// console handler runs on a thread of its own.)
int interrupt_wake_fd();
#endif

// Waits `how_long`, or less: throws Interrupted as soon as the user has asked
// the run to stop, before the wait or during it.
void pause_unless_interrupted(std::chrono::milliseconds how_long);

// Marks the run as interrupted, as the signal handler does; for tests.
void request_interrupt();

// Clears the mark; for tests that go on after an interruption.
void reset_interrupt();

}  // namespace respaldo
