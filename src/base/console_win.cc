/*
 * Writes a console line through a Windows handle, clearing the status line first.
 */
#include "base/console.h"

#include <windows.h>

#include "base/failure.h"
#include "base/status_line.h"
#include "base/win32.h"

namespace respaldo {

void StdoutConsole::line(std::string_view text) {
  erase_status_line();
  // Zero means success; any other value is the error to throw.
  if (const unsigned long error = write_line_to_handle(::GetStdHandle(STD_OUTPUT_HANDLE), text)) {
    throw windows_failure("writing to standard output", error);
  }
}

}  // namespace respaldo
