#include "fs/local_files.h"

#include <windows.h>

#include <algorithm>

#include "base/failure.h"
#include "base/win32.h"

namespace fs = std::filesystem;

namespace respaldo {

LocalStamp local_stamp(const fs::path& path) {
  std::error_code error;
  LocalStamp stamp;
  stamp.size = fs::file_size(path, error);
  if (error) throw Failure("cannot read the file's size: " + error.message());
  stamp.modified = fs::last_write_time(path, error);
  if (error) throw Failure("cannot read the file's modification time: " + error.message());
  return stamp;
}

void delete_local_file(const fs::path& path) {
  // A link is deleted itself, never the file it points to.
  if (!::DeleteFileW(path.c_str())) throw windows_failure("cannot delete the file", ::GetLastError());
}

void remove_local_directory(const fs::path& path) {
  if (!::RemoveDirectoryW(path.c_str())) throw windows_failure("cannot remove the folder", ::GetLastError());
}

LocalFileReader::LocalFileReader(const fs::path& path) {
  // Raw bytes, no text-mode translation; others may go on reading and writing
  // it meanwhile (a change shows in the check after the transfer).
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw windows_failure("cannot open the file for reading", ::GetLastError());
  handle_ = handle;
}

LocalFileReader::~LocalFileReader() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

size_t LocalFileReader::read(char* buffer, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size - filled, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(handle_, buffer + filled, want, &got, nullptr)) {
      throw windows_failure("cannot read the file", ::GetLastError());
    }
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

}  // namespace respaldo
