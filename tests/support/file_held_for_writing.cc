/*
 * Keeps one write handle open from construction to destruction, so that other code meets a file in
 * use; append adds text through that same handle. Nothing is buffered here: an append is one
 * system call, and a write that takes only part of the text throws just as a failed one does.
 */
#include "support/file_held_for_writing.h"

#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace respaldo::testing {

#ifdef _WIN32
FileHeldForWriting::FileHeldForWriting(const std::filesystem::path& file)
    : handle_(::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
  // A throw here skips the destructor, so CloseHandle does not get the invalid handle.
  if (handle_ == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot open " + file.string() + " for writing: error " +
                             std::to_string(::GetLastError()));
  }
}

FileHeldForWriting::~FileHeldForWriting() { ::CloseHandle(handle_); }

void FileHeldForWriting::append(std::string_view text) {
  DWORD written = 0;
  if (!::WriteFile(handle_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size()) {
    throw std::runtime_error("cannot append: error " + std::to_string(::GetLastError()));
  }
}
#else
// Without O_CREAT a missing file is an error. O_CLOEXEC keeps programs started meanwhile from
// inheriting the descriptor, which could leave the file open for writing after the destructor.
FileHeldForWriting::FileHeldForWriting(const std::filesystem::path& file)
    : fd_(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("cannot open " + file.string() + " for writing: " + std::strerror(errno));
}

FileHeldForWriting::~FileHeldForWriting() { ::close(fd_); }

void FileHeldForWriting::append(std::string_view text) {
  if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error(std::string("cannot append: ") + std::strerror(errno));
  }
}
#endif

}  // namespace respaldo::testing
