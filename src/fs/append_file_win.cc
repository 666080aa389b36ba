#include "fs/append_file.h"

#include <windows.h>

#include <chrono>
#include <thread>
#include <utility>

#include "base/failure.h"
#include "base/win32.h"
#include "fs/path_text.h"
#include "fs/windows_accounts.h"

namespace respaldo {
namespace {

// Another process holds the lock only while it looks at the size and renames:
// a moment. One that holds it longer (not one of ours) is not waited for.
constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kLockRetry = std::chrono::milliseconds(10);
// A file renamed under our hands again and again is appended to as found.
constexpr int kReopenings = 10;
// The byte the lock is taken on: far beyond any log's end, so that the lock,
// which Windows enforces on the bytes it covers, never keeps a write out.
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

// `access` FILE_APPEND_DATA: every write lands at the end, even with another
// writer. Shared for reading, writing and deleting, so that a person can read
// the log while a run goes on and a later run can rename it aside. A log made
// here is its owner's alone: it names every file sent and where.
HANDLE open_shared(const std::filesystem::path& path, DWORD access) {
  OwnerOnlySecurity security;
  const HANDLE handle =
      ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    security.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw windows_failure("cannot open " + utf8(path), ::GetLastError());
  return handle;
}

HANDLE open_for_appending(const std::filesystem::path& path) {
  return open_shared(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE);
}

bool lock(HANDLE file) {
  const auto give_up = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(kLockRetry);
  }
}

void unlock(HANDLE file) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  ::UnlockFileEx(file, 0, 1, 0, &at);
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

AppendFile::AppendFile(const std::filesystem::path& path) : handle_(open_for_appending(path)), path_(utf8(path)) {}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)), path_(std::move(other.path_)) {}

AppendFile::~AppendFile() {
  if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
}

AppendFile AppendFile::opened_rotating(const std::filesystem::path& path, std::uint64_t max_bytes,
                                       const std::filesystem::path& older, std::string& not_rotated) {
  not_rotated.clear();
  for (int opening = 0;; ++opening) {
    // The lock needs a handle that may read or write the file's data, which
    // the appending one may not.
    const Handle locked(open_shared(path, GENERIC_READ));
    if (opening == kReopenings) {
      not_rotated = "it was renamed by others again and again";
      return AppendFile(open_for_appending(path), utf8(path));
    }
    if (!lock(locked.get())) {
      not_rotated = "another program held its lock for more than " + std::to_string(kLockWait.count()) + " s";
      return AppendFile(open_for_appending(path), utf8(path));
    }
    // The lock goes with the handle, whichever way this is left.
    Handle appending(open_for_appending(path));
    BY_HANDLE_FILE_INFORMATION held{};
    BY_HANDLE_FILE_INFORMATION named{};
    if (!::GetFileInformationByHandle(locked.get(), &held) ||
        !::GetFileInformationByHandle(appending.get(), &named)) {
      throw windows_failure("cannot examine " + utf8(path), ::GetLastError());
    }
    // Renamed by another process since it was opened: the name holds its new file.
    if (!same_file(held, named)) continue;
    const std::uint64_t size = (static_cast<std::uint64_t>(held.nFileSizeHigh) << 32) | held.nFileSizeLow;
    if (size <= max_bytes) {
      unlock(locked.get());
      return AppendFile(appending.release(), utf8(path));
    }
    if (!::MoveFileExW(path.c_str(), older.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      not_rotated = windows_failure("cannot rename " + utf8(path) + " to " + utf8(older), ::GetLastError()).what();
      unlock(locked.get());
      return AppendFile(appending.release(), utf8(path));
    }
    // Begun before the lock on the renamed file goes: whoever waited for it
    // finds this one under the name.
    return AppendFile(open_for_appending(path), utf8(path));
  }
}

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
