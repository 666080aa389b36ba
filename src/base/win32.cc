/*
 * Converts text between UTF-8 and UTF-16, words Windows error codes, and writes text to a handle.
 * Both writers end in write_text_to_handle, which first expands line ends, then asks whether the
 * handle is a console: a console gets UTF-16 in chunks, anything else the UTF-8 bytes. Writes
 * report failure as a returned code, 0 for success, which windows_failure can turn into a Failure
 * for the caller to throw.
 */
#include "base/win32.h"

#include <windows.h>

#include <algorithm>

namespace respaldo {

std::wstring wide_from_utf8(std::string_view text) {
  // The conversion call treats a length of 0 as an error, so empty text returns early.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // With no buffer the call only measures. As the size is given explicitly, the length counts no
  // terminating null, and the string is exactly as long as the text.
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string utf8_from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

std::string windows_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, hence the copy before LocalFree. Inserts such as %1 stay as
  // they are, since no arguments are passed for them.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "Windows error " + std::to_string(code);
  std::wstring text(buffer, length);
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return utf8_from_wide(text);
}

Failure windows_failure(const std::string& operation, unsigned long code) {
  return Failure(operation + ": " + windows_error_text(code));
}

unsigned long write_line_to_handle(void* handle, std::string_view text) {
  std::string line(text);
  line += '\n';
  return write_text_to_handle(handle, line);
}

unsigned long write_text_to_handle(void* handle, std::string_view text) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  // Windows' line end, also inside a text of several lines (the help).
  std::string lines;
  for (const char c : text) {
    // "a\nb" goes out as "a\r\nb".
    if (c == '\n') lines += '\r';
    lines += c;
  }
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    // A console shows UTF-16 as it is; UTF-8 bytes it would read in its own
    // code page, and names with accents would come out garbled.
    const std::wstring rest = wide_from_utf8(lines);
    std::wstring_view left = rest;
    while (!left.empty()) {
      // The console takes at most some tens of kilobytes per call; a chunk
      // never ends inside a surrogate pair.
      size_t chunk = std::min<size_t>(left.size(), 8192);
      // If unit 8192 is a high surrogate, 8191 units go now and the pair opens the next chunk.
      if (chunk < left.size() && chunk > 1 && IS_HIGH_SURROGATE(left[chunk - 1])) --chunk;
      DWORD written = 0;
      if (!::WriteConsoleW(handle, left.data(), static_cast<DWORD>(chunk), &written, nullptr)) {
        return ::GetLastError();
      }
      if (written == 0) return ERROR_WRITE_FAULT;
      left.remove_prefix(written);
    }
    return 0;
  }
  std::string_view left = lines;
  while (!left.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, left.data(), static_cast<DWORD>(left.size()), &written, nullptr)) {
      return ::GetLastError();
    }
    // A success that wrote nothing would otherwise repeat this loop forever.
    if (written == 0) return ERROR_WRITE_FAULT;
    left.remove_prefix(written);
  }
  return 0;
}

}  // namespace respaldo
