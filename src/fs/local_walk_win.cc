#include "fs/local_walk.h"

#include <windows.h>

#include <chrono>
#include <string>
#include <utility>

#include "base/failure.h"
#include "base/win32.h"
#include "fs/open_folder_win.h"

namespace fs = std::filesystem;

namespace respaldo {
namespace {

// The \\?\ form of a folder's path: no MAX_PATH limit below it, and names are
// taken as they are (no trailing dots or spaces dropped, no device names).
std::wstring long_form(const fs::path& folder, const std::string& operation) {
  const DWORD needed = ::GetFullPathNameW(folder.c_str(), 0, nullptr, nullptr);
  if (needed == 0) throw windows_failure(operation, ::GetLastError());
  std::wstring full(needed, L'\0');
  const DWORD length = ::GetFullPathNameW(folder.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) throw windows_failure(operation, ::GetLastError());
  full.resize(length);
  if (full.rfind(L"\\\\?\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// A folder open so that nobody can rename, replace or delete it while it is
// held: with read access (share modes bind only handles with data access) and
// without FILE_SHARE_DELETE.
HANDLE open_folder_handle(const std::wstring& path, bool follow_link) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
}

// The folder's own path, links on the way to it resolved, so that the paths
// below it pass through no link that someone could change meanwhile.
std::wstring final_path(HANDLE handle, std::wstring fallback) {
  std::wstring path(1024, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return fallback;
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.assign(length + 1, L'\0');
  }
  return fallback;
}

fs::file_time_type file_time(const FILETIME& time) {
  // 100-nanosecond intervals since 1601-01-01.
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  constexpr std::int64_t k1601To1970 = 116'444'736'000'000'000;
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  const std::chrono::sys_time<Ticks> modified{Ticks(ticks - k1601To1970)};
  return std::chrono::time_point_cast<fs::file_time_type::duration>(std::chrono::file_clock::from_sys(modified));
}

}  // namespace

std::wstring path_in(const OpenFolder& folder, const std::wstring& name) {
  std::wstring path = folder.path();
  if (path.empty() || path.back() != L'\\') path += L'\\';
  path += name;
  return path;
}

LocalStamp stamp_of(const BY_HANDLE_FILE_INFORMATION& info) {
  LocalStamp stamp;
  stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.modified = file_time(info.ftLastWriteTime);
  stamp.device = info.dwVolumeSerialNumber;
  stamp.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return stamp;
}

OpenFolder::OpenFolder(HANDLE handle, std::wstring path, std::shared_ptr<const OpenFolder> parent)
    : handle_(handle), path_(std::move(path)), parent_(std::move(parent)) {}

OpenFolder::~OpenFolder() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

OpenFolderPtr open_local_folder(const fs::path& folder, const std::string& operation) {
  const std::wstring path = long_form(folder, operation);
  const HANDLE opened = open_folder_handle(path, true);
  if (opened == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (is_gone(code) || code == ERROR_DIRECTORY) return nullptr;
    throw windows_failure(operation, code);
  }
  HandleCloser owner(opened);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(opened, &info)) throw windows_failure(operation, ::GetLastError());
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
  std::wstring resolved = final_path(opened, path);
  return std::make_shared<const OpenFolder>(owner.release(), std::move(resolved), nullptr);
}

OpenFolderPtr open_subfolder(const OpenFolderPtr& parent, const fs::path& name, const std::string& operation) {
  std::wstring path = path_in(*parent, name.native());
  // FILE_FLAG_OPEN_REPARSE_POINT: a link or junction in the folder's place is
  // opened itself, and refused below, rather than followed elsewhere.
  const HANDLE opened = open_folder_handle(path, false);
  if (opened == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (is_gone(code)) return nullptr;
    throw windows_failure(operation, code);
  }
  HandleCloser owner(opened);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(opened, &info)) throw windows_failure(operation, ::GetLastError());
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) throw windows_failure(operation, ERROR_DIRECTORY);
  // Where the folder opened really is must be where it was asked for, too: a
  // link that the open followed all the same (a file system or an emulator
  // that shows no reparse point, wine among them) shows there.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      ::CompareStringOrdinal(final_path(opened, path).c_str(), -1, path.c_str(), -1, TRUE) != CSTR_EQUAL) {
    throw Failure(operation + ": a link or a junction is in the folder's place");
  }
  return std::make_shared<const OpenFolder>(owner.release(), std::move(path), parent);
}

struct FolderListing::State {
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data{};
  bool has_data = false;
  ~State() {
    if (find != INVALID_HANDLE_VALUE) ::FindClose(find);
  }
};

FolderListing::FolderListing(const OpenFolder& folder) : state_(std::make_unique<State>()) {
  const std::wstring pattern = path_in(folder, L"*");
  state_->find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &state_->data, FindExSearchNameMatch, nullptr,
                                    FIND_FIRST_EX_LARGE_FETCH);
  if (state_->find == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return;  // nothing in it
    throw windows_failure("cannot list the folder", code);
  }
  state_->has_data = true;
}

FolderListing::~FolderListing() = default;
FolderListing::FolderListing(FolderListing&&) noexcept = default;
FolderListing& FolderListing::operator=(FolderListing&&) noexcept = default;

std::optional<FolderListing::Item> FolderListing::next() {
  for (;;) {
    if (!state_->has_data) {
      if (state_->find == INVALID_HANDLE_VALUE) return std::nullopt;
      if (!::FindNextFileW(state_->find, &state_->data)) {
        const DWORD code = ::GetLastError();
        ::FindClose(state_->find);
        state_->find = INVALID_HANDLE_VALUE;
        if (code == ERROR_NO_MORE_FILES) return std::nullopt;
        throw windows_failure("cannot list the folder", code);
      }
    }
    state_->has_data = false;
    const std::wstring name = state_->data.cFileName;
    if (name == L"." || name == L"..") continue;
    const DWORD attributes = state_->data.dwFileAttributes;
    Item item{fs::path(name), LocalEntryType::kFile};
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      item.type = LocalEntryType::kLink;
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      item.type = LocalEntryType::kFolder;
    }
    return item;
  }
}

std::optional<LocalStamp> regular_file_stamp(const OpenFolder& folder, const fs::path& name) {
  // Follows a link there: the stamp is of the file it points to.
  const HANDLE opened = ::CreateFileW(path_in(folder, name.native()).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return std::nullopt;
  HandleCloser owner(opened);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(opened, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::nullopt;
  }
  return stamp_of(info);
}

}  // namespace respaldo
