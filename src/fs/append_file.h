// A file that only grows, one whole line at a time, such as a log: each line is
// handed to the system in one write as it comes and nothing is kept back, so
// that a process killed mid-run leaves every line it wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace respaldo {

class AppendFile {
 public:
  // Opens the file at `path` for appending, making it when it is not there,
  // for its owner alone (POSIX: mode 0600; Windows: an access list of the
  // account that runs the program, the Administrators and SYSTEM, nothing
  // inherited). Throws Failure "cannot open FILE: cause".
  explicit AppendFile(const std::filesystem::path& path);
  ~AppendFile();
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&&) = delete;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens `path` as the constructor does, after renaming the file there to
  // `older` (in place of a file there) when it holds more than `max_bytes`,
  // so that a new one is begun. The size is looked at and the rename made
  // under a lock on the file itself, and a file found renamed meanwhile is
  // opened again under its name: of processes that do this at once, one
  // renames, and the others append to the file it began, so that no older
  // file is renamed away in place of the new one. What kept the file from
  // being renamed (or from being looked at under the lock) goes to
  // `not_rotated`, and the file there is opened as it is.
  static AppendFile opened_rotating(const std::filesystem::path& path, std::uint64_t max_bytes,
                                    const std::filesystem::path& older, std::string& not_rotated);

  // Appends `text` in one write, at the file's end whoever else wrote there
  // meanwhile. Throws Failure "cannot write to FILE: cause", a write that
  // took only part of the text included.
  void write(std::string_view text);

 private:
#ifdef _WIN32
  AppendFile(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;
#else
  AppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
#endif
  std::string path_;
};

// Moves the file `from` to `to`, replacing a file there. Throws Failure
// "cannot rename FROM to TO: cause".
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace respaldo
