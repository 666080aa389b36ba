#include "fs/folder_lock.h"

#include <windows.h>

#include <string_view>

#include "base/failure.h"
#include "base/win32.h"
#include "fs/local_walk.h"
#include "fs/open_folder_win.h"
#include "fs/path_text.h"

namespace respaldo {
namespace {

constexpr std::wstring_view kLockFileName = L".respaldo-lock";

// The lock file's path in the folder `opened`, by the path its handle resolves to.
std::wstring lock_file_path(const OpenFolder& opened) {
  std::wstring lock_path = opened.path();
  if (lock_path.empty() || lock_path.back() != L'\\') lock_path += L'\\';
  lock_path += kLockFileName;
  return lock_path;
}

}  // namespace

FolderLock::FolderLock(const std::string& folder) {
  folder_.path = local_folder_path(folder);
  OpenFolderPtr opened = open_local_folder(folder_.path, "cannot lock the local folder " + folder);
  // Nothing there to send or to delete, so nothing to guard.
  if (!opened) return;
  // In the folder just opened, by the path its handle resolves to: the handle
  // keeps that path naming this folder. No sharing: while this handle is
  // open, every other open of the file fails with a sharing violation. The
  // file stays when the run ends; the next run opens it again.
  const std::wstring lock_path = lock_file_path(*opened);
  const HANDLE handle =
      ::CreateFileW(lock_path.c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION) throw Failure("another run is using " + folder);
    throw windows_failure("cannot lock the local folder " + folder, error);
  }
  handle_ = handle;
  folder_.opened = std::move(opened);
}

FolderLock::~FolderLock() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

void throw_if_folder_locked(const std::string& folder) {
  const OpenFolderPtr opened =
      open_local_folder(local_folder_path(folder), "cannot lock the local folder " + folder);
  if (!opened) return;
  // OPEN_EXISTING: the look makes no lock file where none was.
  const HANDLE handle = ::CreateFileW(lock_file_path(*opened).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return;
    if (error == ERROR_SHARING_VIOLATION) throw Failure("another run is using " + folder);
    throw windows_failure("cannot lock the local folder " + folder, error);
  }
  ::CloseHandle(handle);
}

bool FolderLock::held() const { return handle_ != nullptr; }

bool is_folder_lock_file(const std::filesystem::path& relative) {
  // Windows' names ignore case: ".RESPALDO-LOCK" is the same file.
  const std::wstring& name = relative.native();
  const int length = static_cast<int>(kLockFileName.size());
  return name.size() == kLockFileName.size() &&
         ::CompareStringOrdinal(name.c_str(), length, kLockFileName.data(), length, TRUE) == CSTR_EQUAL;
}

}  // namespace respaldo
