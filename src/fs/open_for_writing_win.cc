/*
 * Opens the file for reading up to twice, the second time sharing write access too, and blames a
 * writer only when that addition lifts the sharing violation.
 */
#include "fs/open_for_writing_win.h"

#include <windows.h>

namespace respaldo {

bool another_handle_writes(const std::wstring& path) {
  const auto refused_when_sharing = [&](DWORD share) {
    const HANDLE probe = ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    // A failure of another kind, such as a missing file, counts as no refusal.
    if (probe == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
    ::CloseHandle(probe);
    return false;
  };
  return refused_when_sharing(FILE_SHARE_READ | FILE_SHARE_DELETE) &&
         !refused_when_sharing(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

}  // namespace respaldo
