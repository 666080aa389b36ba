#include "base/process.h"

#include <windows.h>
#include <shellapi.h>

#include <vector>

#include "base/status_line.h"
#include "base/win32.h"

namespace respaldo {

void open_missing_standard_streams() {
  // Standard handles have no numbers that a later open could take, but one
  // that is missing makes every line a failed write; the null device takes
  // them instead, as on POSIX.
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE handle = ::GetStdHandle(which);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) continue;
    const HANDLE null_device = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (null_device != INVALID_HANDLE_VALUE) ::SetStdHandle(which, null_device);
  }
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (wide == nullptr) {
    // Out of memory: the narrow arguments are better than none.
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return arguments;
  }
  for (int i = 1; i < count; ++i) arguments.push_back(utf8_from_wide(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

std::filesystem::path program_folder() {
  // Long paths may exceed MAX_PATH; the buffer grows up to the longest path
  // Windows has.
  for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
    std::vector<wchar_t> buffer(size);
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), size);
    if (length == 0) break;
    if (length < size) return std::filesystem::path(std::wstring(buffer.data(), length)).parent_path();
  }
  std::error_code error;
  return std::filesystem::current_path(error);
}

void write_to_error_stream(const std::string& text) {
  erase_status_line();
  write_line_to_handle(::GetStdHandle(STD_ERROR_HANDLE), text);
}

std::optional<std::string> environment_variable(const char* name) {
  // The wide call: the narrow environment is in the ANSI code page, which
  // cannot hold every character of a path or a password.
  const std::wstring wide_name = wide_from_utf8(name);
  for (DWORD size = 256; size <= 32768 * 2; size *= 2) {
    std::vector<wchar_t> buffer(size);
    ::SetLastError(0);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), size);
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < size) return utf8_from_wide(std::wstring_view(buffer.data(), length));
  }
  return std::nullopt;
}

}  // namespace respaldo
