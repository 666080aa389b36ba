#include "base/status_line.h"

#include <windows.h>

#include <string>

#include "base/win32.h"

namespace respaldo {

bool error_stream_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::size_t status_line_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) {
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return static_cast<std::size_t>(columns);
  }
  return 80;
}

std::string rest_of_row_blanked(std::size_t columns_after_cursor) {
  // A console that does not take escape sequences (the default before
  // Windows 10, and without virtual terminal processing since) gets spaces
  // over the old text, then the cursor back over them.
  std::string blank(columns_after_cursor, ' ');
  blank.append(columns_after_cursor, '\b');
  return blank;
}

bool write_to_terminal_now(std::string_view text) {
  // The console shows UTF-16 as it is, as for the run's lines.
  const std::wstring wide = wide_from_utf8(text);
  std::wstring_view left = wide;
  while (!left.empty()) {
    DWORD written = 0;
    if (!::WriteConsoleW(::GetStdHandle(STD_ERROR_HANDLE), left.data(), static_cast<DWORD>(left.size()), &written,
                         nullptr) ||
        written == 0) {
      return false;
    }
    left.remove_prefix(written);
  }
  return true;
}

}  // namespace respaldo
