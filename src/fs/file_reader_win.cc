#include "fs/file_reader.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/failure.h"
#include "base/win32.h"
#include "fs/open_folder_win.h"
#include "fs/open_for_writing_win.h"

namespace fs = std::filesystem;

namespace respaldo {

// The handle the file was opened with.
struct LocalFileReader::OpenFile {
  explicit OpenFile(HANDLE opened) : handle(opened) {}
  HandleCloser handle;
};

LocalFileReader::LocalFileReader(OpenFolderPtr folder, fs::path name)
    : folder_(std::move(folder)), name_(std::move(name)) {}

LocalFileReader::LocalFileReader(LocalFileReader&&) noexcept = default;
LocalFileReader::~LocalFileReader() = default;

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
  reader.file_ = std::make_unique<LocalFileReader::OpenFile>(opened);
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
  if (!::GetFileInformationByHandle(file_->handle.get(), &info)) {
    throw windows_failure("cannot read the file's size", ::GetLastError());
  }
  return stamp_of(info);
}

void LocalFileReader::rewind() {
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(file_->handle.get(), start, nullptr, FILE_BEGIN)) {
    throw windows_failure("cannot read the file from its start again", ::GetLastError());
  }
}

void LocalFileReader::seek(std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(file_->handle.get(), to, nullptr, FILE_BEGIN)) {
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
    if (!::ReadFile(file_->handle.get(), buffer + filled, want, &got, &at)) {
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
    if (!::ReadFile(file_->handle.get(), buffer + filled, want, &got, nullptr)) {
      throw windows_failure("cannot read the file", ::GetLastError());
    }
    if (got == 0) break;
    filled += got;
  }
  if (read_observer_) read_observer_(filled);
  return filled;
}

}  // namespace respaldo
