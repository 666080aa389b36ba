// Windows only: UTF-8 <-> UTF-16 text, the system's own descriptions of its
// error codes, and whole lines written to a standard handle.
#pragma once

#include <string>
#include <string_view>

#include "base/failure.h"

namespace respaldo {

// Invalid input becomes U+FFFD rather than an error: these carry names and
// messages for people, never data.
std::wstring wide_from_utf8(std::string_view text);
std::string utf8_from_wide(std::wstring_view text);

// The system's description of a Windows (or Winsock) error code, in UTF-8,
// without the line break FormatMessage ends it with.
std::string windows_error_text(unsigned long code);

// "OPERATION: description" of a Windows error code.
Failure windows_failure(const std::string& operation, unsigned long code);

// Writes `text` and a line break to a standard handle (a HANDLE): through
// WriteConsoleW when the handle is a console, so that every character shows
// as it is, otherwise as UTF-8 bytes through WriteFile. Returns 0, or the
// Windows error code of the write that failed.
unsigned long write_line_to_handle(void* handle, std::string_view text);
// The same without the line break at the end (a prompt); each "\n" in `text`
// is written as CR LF.
unsigned long write_text_to_handle(void* handle, std::string_view text);

}  // namespace respaldo
