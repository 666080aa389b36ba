#include "fs/append_file.h"

#include <windows.h>

#include "base/failure.h"
#include "base/win32.h"
#include "fs/local_files.h"

namespace respaldo {

AppendFile::AppendFile(const std::filesystem::path& path) : path_(utf8(path)) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end,
  // even with another writer. Shared for reading, writing and deleting, so
  // that a person can read the log while a run goes on and a later run can
  // rename it aside.
  handle_ = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) throw windows_failure("cannot open " + path_, ::GetLastError());
}

AppendFile::~AppendFile() { ::CloseHandle(handle_); }

void AppendFile::write(std::string_view text) {
  DWORD written = 0;
  if (!::WriteFile(handle_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    throw windows_failure("cannot write to " + path_, ::GetLastError());
  }
  if (written != text.size()) throw Failure("cannot write to " + path_ + ": only part of a line was written");
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    throw windows_failure("cannot rename " + utf8(from) + " to " + utf8(to), ::GetLastError());
  }
}

}  // namespace respaldo
