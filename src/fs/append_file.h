// A file that only grows, one whole line at a time, such as a log: each line is
// handed to the system in one write as it comes and nothing is kept back, so
// that a process killed mid-run leaves every line it wrote.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace respaldo {

class AppendFile {
 public:
  // Opens the file at `path` for appending, making it when it is not there.
  // Throws Failure "cannot open FILE: cause".
  explicit AppendFile(const std::filesystem::path& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends `text` in one write, at the file's end whoever else wrote there
  // meanwhile. Throws Failure "cannot write to FILE: cause", a write that
  // took only part of the text included.
  void write(std::string_view text);

 private:
#ifdef _WIN32
  void* handle_;
#else
  int fd_;
#endif
  std::string path_;
};

// Moves the file `from` to `to`, replacing a file there. Throws Failure
// "cannot rename FROM to TO: cause".
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace respaldo
