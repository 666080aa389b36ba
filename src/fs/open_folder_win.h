// Windows only, and only for this layer's own files: a folder held open is a
// handle on it and its path in \\?\ form, by which what it holds is reached;
// and the helpers the walk, the reader and the deletion share.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "fs/local_walk.h"

namespace respaldo {

class OpenFolder {
 public:
  // Takes over `handle`. `path` is the folder's path in \\?\ form; `parent`,
  // the folder above it, is held as long as this one is.
  OpenFolder(HANDLE handle, std::wstring path, std::shared_ptr<const OpenFolder> parent);
  ~OpenFolder();
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  HANDLE handle() const { return handle_; }
  const std::wstring& path() const { return path_; }

 private:
  HANDLE handle_;
  std::wstring path_;
  std::shared_ptr<const OpenFolder> parent_;
};

// A handle closed when its owner goes, unless released.
class HandleCloser {
 public:
  explicit HandleCloser(HANDLE handle) : handle_(handle) {}
  ~HandleCloser() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  HANDLE handle_;
};

// Whether an open failed because nothing is there by that name.
inline bool is_gone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The path of `name` inside an open folder. The folder and every one above it
// are held open without FILE_SHARE_DELETE, so nobody can rename or replace
// them meanwhile: the text names the same place as long as they are held.
std::wstring path_in(const OpenFolder& folder, const std::wstring& name);

// The stamp of what GetFileInformationByHandle examined.
LocalStamp stamp_of(const BY_HANDLE_FILE_INFORMATION& info);

}  // namespace respaldo
