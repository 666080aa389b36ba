#include "fs/local_files.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "base/failure.h"
#include "base/win32.h"

namespace fs = std::filesystem;

namespace respaldo {
namespace {

bool is_gone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The path of `name` inside an open folder. The folder and every one above it
// are held open without FILE_SHARE_DELETE, so nobody can rename or replace
// them meanwhile: the text names the same place as long as they are held.
std::wstring path_in(const OpenFolder& folder, const std::wstring& name) {
  std::wstring path = folder.path();
  if (path.empty() || path.back() != L'\\') path += L'\\';
  path += name;
  return path;
}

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

class HandleCloser {
 public:
  explicit HandleCloser(HANDLE handle) : handle_(handle) {}
  ~HandleCloser() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  HANDLE handle_;
};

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

LocalStamp stamp_of(const BY_HANDLE_FILE_INFORMATION& info) {
  LocalStamp stamp;
  stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.modified = file_time(info.ftLastWriteTime);
  stamp.device = info.dwVolumeSerialNumber;
  stamp.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return stamp;
}

// Whether reading the file is refused for want of write sharing: what our
// opens, which share no writing, meet while another handle may write the file.
// A sharing violation also comes from a holder that shares no reading at all,
// or one deleting the file; the two probes (neither keeps the file open) tell
// a writer apart from those.
bool another_handle_writes(const std::wstring& path) {
  const auto refused_when_sharing = [&](DWORD share) {
    const HANDLE probe = ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
    ::CloseHandle(probe);
    return false;
  };
  return refused_when_sharing(FILE_SHARE_READ | FILE_SHARE_DELETE) &&
         !refused_when_sharing(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

}  // namespace

OpenFolder::OpenFolder(void* handle, std::wstring path, std::shared_ptr<const OpenFolder> parent)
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

LocalFileReader::LocalFileReader(OpenFolderPtr folder, fs::path name)
    : folder_(std::move(folder)), name_(std::move(name)) {}

LocalFileReader::LocalFileReader(LocalFileReader&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      opened_(other.opened_),
      read_observer_(std::move(other.read_observer_)),
      writers_unseen_(std::move(other.writers_unseen_)),
      handle_(std::exchange(other.handle_, nullptr)) {}

LocalFileReader::~LocalFileReader() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

std::optional<LocalFileReader> open_local_file(const LocalEntry& entry) {
  if (!entry.parent) return std::nullopt;
  if (!may_be_read_as_file(entry)) return std::nullopt;
  LocalFileReader reader(entry.parent, entry.name);
  // Raw bytes, no text-mode translation. Others may go on reading and writing
  // it meanwhile (a change shows in the check after the transfer: a job that
  // starts its next dump under this name must not fail for our sake), but not
  // delete, rename or replace it.
  const std::wstring path = path_in(*entry.parent, entry.name.native());
  const HANDLE opened = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (is_gone(code)) return std::nullopt;
    if (code == ERROR_SHARING_VIOLATION && another_handle_writes(path)) throw HeldBack(kOpenForWriting);
    throw windows_failure("cannot open the file for reading", code);
  }
  reader.handle_ = opened;
  // A program that has it open for writing now (a dump still being written)
  // refuses an open that shares no writing: asked once, as Linux asks for a
  // lease once, and not held while the file is sent.
  if (another_handle_writes(path)) throw HeldBack(kOpenForWriting);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(opened, &info)) throw windows_failure("cannot open the file for reading", ::GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
  reader.opened_ = stamp_of(info);
  return reader;
}

LocalStamp LocalFileReader::stamp() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle_, &info)) throw windows_failure("cannot read the file's size", ::GetLastError());
  return stamp_of(info);
}

void LocalFileReader::rewind() {
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(handle_, start, nullptr, FILE_BEGIN)) {
    throw windows_failure("cannot read the file from its start again", ::GetLastError());
  }
}

void LocalFileReader::seek(std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) {
    throw windows_failure("cannot read the file from byte " + std::to_string(offset), ::GetLastError());
  }
}

size_t LocalFileReader::read_at(std::uint64_t offset, char* buffer, size_t size) {
  // A read at an offset of a handle opened for plain reading also moves its
  // position, which the caller sets again.
  size_t filled = 0;
  while (filled < size) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size - filled, 1u << 30));
    OVERLAPPED at{};
    const std::uint64_t position = offset + filled;
    at.Offset = static_cast<DWORD>(position & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    if (!::ReadFile(handle_, buffer + filled, want, &got, &at)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_HANDLE_EOF) break;
      throw windows_failure("cannot read the file", error);
    }
    if (got == 0) break;
    filled += got;
  }
  return filled;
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
  if (read_observer_) read_observer_(filled);
  return filled;
}

}  // namespace respaldo
