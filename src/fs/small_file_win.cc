#include "fs/small_file.h"

#include <windows.h>

#include "base/win32.h"

namespace respaldo {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

std::string read_small_regular_file(const std::filesystem::path& path, std::uint64_t max_size) {
  // FILE_FLAG_BACKUP_SEMANTICS opens a folder too, so that it is refused as
  // what it is rather than with "access denied". Others may go on using the
  // file meanwhile.
  const Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) throw windows_failure("cannot open the file", ::GetLastError());
  // A pipe or a character device (NUL, CON) is FILE_TYPE_PIPE or FILE_TYPE_CHAR.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) throw UnsuitableFile(UnsuitableFile::Reason::kNotARegularFile);
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(file.get(), &information)) {
    throw windows_failure("cannot examine the file", ::GetLastError());
  }
  if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    throw UnsuitableFile(UnsuitableFile::Reason::kNotARegularFile);
  }
  const std::uint64_t size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  if (size > max_size) throw UnsuitableFile(UnsuitableFile::Reason::kTooLarge);

  // Bounded again while reading: the file may grow after the look at its size.
  std::string content;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      throw windows_failure("cannot read the file", ::GetLastError());
    }
    if (got == 0) return content;
    content.append(buffer, got);
    if (content.size() > max_size) throw UnsuitableFile(UnsuitableFile::Reason::kTooLarge);
  }
}

}  // namespace respaldo
