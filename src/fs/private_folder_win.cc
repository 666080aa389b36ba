/*
 * Holds the folder by a handle and works on its files by path while that handle is open.
 * open_existing examines and judges the folder through the handle before an object is made from
 * it; open_or_make creates a missing folder with its final access list and then sends it through
 * the same checks. replace writes a new file beside the target, closes it and moves it over the
 * name. names and replace throw on failure, read answers nothing, and remove stays silent.
 */
#include "fs/private_folder.h"

#include <windows.h>

#include <random>
#include <system_error>

#include "base/win32.h"
#include "fs/path_text.h"
#include "fs/windows_accounts.h"

namespace fs = std::filesystem;

namespace respaldo {
namespace {

// Closes a handle when it goes out of scope. CreateFileW reports failure as INVALID_HANDLE_VALUE
// rather than null, so that value stands for holding nothing.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  // Hands the handle to a new owner. The member is emptied first, or the destructor would close a
  // handle that the new owner still uses.
  HANDLE release() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};

// Writes 64 random bits as 16 hexadecimal digits: shift 60 picks the highest four bits, shift 0
// the lowest.
std::string unique_tag() {
  std::random_device device;
  const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  std::string tag;
  for (int shift = 60; shift >= 0; shift -= 4) tag += "0123456789abcdef"[(value >> shift) & 0xf];
  return tag;
}

}  // namespace

UntrustedFolder::UntrustedFolder(const fs::path& folder, Ownership ownership)
    : Failure("the folder " + utf8(folder) + " " + ownership.problem), ownership_(std::move(ownership)) {}

std::unique_ptr<PrivateFolder> PrivateFolder::open_existing(const fs::path& path) {
  // Held without FILE_SHARE_DELETE: while it is open, nobody can rename the
  // folder, remove it or put another in its place. A junction or a link to a
  // folder is followed, and the folder it leads to judged.
  Handle folder(::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (folder.get() == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // The first code means that the last part of the path is missing, the second that a folder
    // above it is. Both give null, and open_or_make then makes what is missing.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return nullptr;
    throw windows_failure("cannot open the folder " + utf8(path), error);
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(folder.get(), &information)) {
    throw windows_failure("cannot examine the folder " + utf8(path), ::GetLastError());
  }
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder, but it opens a plain file too, so only
  // the attributes tell which one this is.
  if (!(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    throw Failure("cannot open the folder " + utf8(path) + ": it is not a folder");
  }
  // Reading the owner and the access list needs the READ_CONTROL right, which the open above asked
  // for.
  Ownership ownership = ownership_of(folder.get(), path, true);
  if (!ownership.trusted()) throw UntrustedFolder(path, std::move(ownership));
  return std::unique_ptr<PrivateFolder>(new PrivateFolder(folder.release(), path));
}

std::unique_ptr<PrivateFolder> PrivateFolder::open_or_make(const fs::path& path) {
  if (auto folder = open_existing(path)) return folder;
  std::error_code error;
  // The error is not looked at: where a parent is still missing, CreateDirectoryW fails next and
  // reports it.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
  // The access list is set as the folder is made, so at no moment does it stand there with rights
  // inherited from its parent.
  OwnerOnlySecurity security;
  // A folder that appeared since the first look is accepted here only to be judged by
  // open_existing below.
  if (!::CreateDirectoryW(path.c_str(), security.attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    throw windows_failure("cannot make the folder " + utf8(path), ::GetLastError());
  }
  auto folder = open_existing(path);
  if (!folder) throw Failure("cannot make the folder " + utf8(path) + ": it went away at once");
  return folder;
}

// Closing the handle also ends the hold that kept the folder from being renamed or removed.
PrivateFolder::~PrivateFolder() { ::CloseHandle(static_cast<HANDLE>(handle_)); }

std::vector<std::string> PrivateFolder::names() const {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW((path_ / L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // Nothing matching the pattern is an empty folder, not a failure.
    if (error == ERROR_FILE_NOT_FOUND) return names;
    throw windows_failure("cannot list the folder " + utf8(path_), error);
  }
  // FindFirstFileW has already delivered the first entry, so it is handled before the next one is
  // asked for.
  do {
    const std::string name = utf8_from_wide(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (::FindNextFileW(search, &found));
  // Taken before FindClose can change it. The loop ends both at the last entry and on an error,
  // and only this code tells which.
  const DWORD error = ::GetLastError();
  ::FindClose(search);
  if (error != ERROR_NO_MORE_FILES) throw windows_failure("cannot list the folder " + utf8(path_), error);
  return names;
}

std::optional<std::string> PrivateFolder::read(const std::string& name, std::uint64_t max_size) const {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link at the name is opened itself, and
  // then refused, never followed.
  const Handle file(::CreateFileW((path_ / path_from_utf8(name)).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information{};
  // These checks ask the open handle, so they speak of the very file that is read below. The type
  // test also turns away what is no disk file, such as a pipe.
  if (!::GetFileInformationByHandle(file.get(), &information) ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return std::nullopt;
  }
  // The size comes in two halves of 32 bits: a high part of 1 and a low part of 5 make 4294967301.
  const std::uint64_t size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  if (size > max_size) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return std::nullopt;
    if (got == 0) return content;
    content.append(buffer, got);
    // The share mode lets others write meanwhile, so the file can outgrow the size checked above.
    if (content.size() > max_size) return std::nullopt;
  }
}

void PrivateFolder::replace(const std::string& name, const std::string& content) {
  // The same folder as the target, so the move needs only a rename and no copy to another volume.
  const fs::path written = path_ / path_from_utf8(name + "." + unique_tag() + ".new");
  const fs::path target = path_ / path_from_utf8(name);
  {
    // CREATE_NEW: made here and now, never opened where anything (a link
    // included) has the name.
    OwnerOnlySecurity security;
    // Share mode 0 keeps others from opening the file while it is written. The enclosing block
    // closes it before the move, which this same share mode would otherwise refuse.
    const Handle file(::CreateFileW(written.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) throw windows_failure("cannot make " + utf8(written), ::GetLastError());
    DWORD wrote = 0;
    // A short write is a failure too. That covers content whose size does not fit a DWORD:
    // 4294967306 bytes are cut to 10 by the cast, and the comparison with the full size then
    // fails.
    if (!::WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &wrote, nullptr) ||
        wrote != content.size()) {
      const DWORD error = ::GetLastError();
      ::DeleteFileW(written.c_str());
      throw windows_failure("cannot write " + utf8(written), error);
    }
  }
  // MoveFileEx replaces a link at the name itself, never what it points to.
  if (!::MoveFileExW(written.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    // Kept before the clean-up, whose own result would overwrite it.
    const DWORD error = ::GetLastError();
    ::DeleteFileW(written.c_str());
    throw windows_failure("cannot put " + utf8(target) + " in place", error);
  }
}

void PrivateFolder::remove(const std::string& name) noexcept {
  // Building the path allocates and converts text and so can throw, which would end the process in
  // a noexcept function.
  try {
    ::DeleteFileW((path_ / path_from_utf8(name)).c_str());
  } catch (...) {
  }
}

}  // namespace respaldo
