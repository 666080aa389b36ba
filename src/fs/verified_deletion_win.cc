#include "fs/verified_deletion.h"

#include <windows.h>

#include <string>

#include "base/failure.h"
#include "base/win32.h"
#include "fs/open_folder_win.h"
#include "fs/open_for_writing_win.h"

namespace fs = std::filesystem;

namespace respaldo {

bool is_folder_itself(const OpenFolder& folder, const fs::path& name) {
  const DWORD attributes = ::GetFileAttributesW(path_in(folder, name.native()).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

void delete_local_file(const OpenFolder& folder, const fs::path& name) {
  // A link is deleted itself, never the file it points to.
  if (!::DeleteFileW(path_in(folder, name.native()).c_str())) {
    throw windows_failure("cannot delete the file", ::GetLastError());
  }
}

void remove_local_folder(const OpenFolder& folder, const fs::path& name) {
  if (!::RemoveDirectoryW(path_in(folder, name.native()).c_str())) {
    throw windows_failure("cannot remove the folder", ::GetLastError());
  }
}

VerifiedDeletion delete_verified_file(const OpenFolder& folder, const fs::path& name, const LocalStamp& verified) {
  const std::wstring path = path_in(folder, name.native());
  // The entry itself (a link is not followed), for deletion, sharing no
  // writing: while this handle is open no writer can open the file, and one
  // that has it open refuses this open. It is deleted through this handle, as
  // it closes.
  const HANDLE opened = ::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                      nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (is_gone(code)) return VerifiedDeletion::kNotAFile;
    // A file that is no longer as verified stays without a word, whoever
    // holds it.
    const auto stamp = regular_file_stamp(folder, name);
    if (!stamp) return VerifiedDeletion::kNotAFile;
    if (*stamp != verified) return VerifiedDeletion::kChanged;
    if (code == ERROR_SHARING_VIOLATION && another_handle_writes(path)) throw HeldBack(kOpenForWriting);
    throw windows_failure("cannot delete the file", code);
  }
  HandleCloser owner(opened);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(opened, &info)) throw windows_failure("cannot delete the file", ::GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A link goes itself, on the stamp of the file it points to; that file,
    // and whatever a writer puts there, stays.
    const auto stamp = regular_file_stamp(folder, name);
    if (!stamp) return VerifiedDeletion::kNotAFile;
    if (*stamp != verified) return VerifiedDeletion::kChanged;
  } else {
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return VerifiedDeletion::kNotAFile;
    if (stamp_of(info) != verified) return VerifiedDeletion::kChanged;
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(opened, FileDispositionInfo, &disposition, sizeof disposition)) {
    throw windows_failure("cannot delete the file", ::GetLastError());
  }
  return VerifiedDeletion::kDeleted;  // as the handle closes
}

// Nothing to hold: each file goes as its handle closes, in turn.
struct VerifiedDeleter::Closing {};

VerifiedDeleter::VerifiedDeleter() : closing_(std::make_unique<Closing>()) {}
VerifiedDeleter::~VerifiedDeleter() = default;

VerifiedDeletion VerifiedDeleter::delete_file(const OpenFolder& folder, const fs::path& name,
                                              const LocalStamp& verified) {
  return delete_verified_file(folder, name, verified);
}

}  // namespace respaldo
