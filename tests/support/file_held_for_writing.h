// A file that another program is still writing, as a dump job leaves it while
// it runs: open for appending in this process, which the run's own checks see
// as they see any other process's handle (a Linux lease is refused while
// anyone has the file open for writing; a Windows open that shares no writing
// is refused by any handle that writes).
#pragma once

#include <filesystem>
#include <string_view>

namespace respaldo::testing {

class FileHeldForWriting {
 public:
  // Opens the existing `file` for appending; on Windows sharing reading,
  // writing and deleting, as a logger that lets others do anything would.
  // Throws std::runtime_error when it cannot.
  explicit FileHeldForWriting(const std::filesystem::path& file);
  ~FileHeldForWriting();
  FileHeldForWriting(const FileHeldForWriting&) = delete;
  FileHeldForWriting& operator=(const FileHeldForWriting&) = delete;

  // Appends `text`. Throws std::runtime_error when it cannot.
  void append(std::string_view text);

 private:
#ifdef _WIN32
  void* handle_;
#else
  int fd_;
#endif
};

}  // namespace respaldo::testing
