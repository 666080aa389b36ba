// The local file system as the upload and the clean-up see it: one walk that both
// use, so that a file is met under the same path text by each, and a few
// operations that report failures with their cause.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace respaldo {

// A local path as text, in the platform's own encoding: what the verified list
// holds and the clean-up compares, character for character. Kept as plain text
// rather than std::filesystem::path, which also stores every component apart.
using LocalPathText = std::filesystem::path::string_type;

// The local folder text in the platform's notation: its separators made the
// platform's own (backslashes on Windows) and no trailing separator. Every path
// the walk yields starts with this text.
std::filesystem::path local_folder_path(const std::string& text);

// UTF-8 text of a path, for the console and for remote paths.
std::string utf8(const std::filesystem::path& path);

// The path that UTF-8 text (from the settings or the environment) names. On
// Windows a plain std::string would be read in the ANSI code page instead.
std::filesystem::path path_from_utf8(std::string_view text);

struct LocalEntry {
  std::filesystem::path path;      // the local folder, the separator, the relative path
  std::filesystem::path relative;  // the path below the local folder
  int depth = 0;                   // components of `relative`
};

// Visits every entry below a folder once, at any depth, hidden ones included,
// never the folder itself. A folder is listed only when the walk reaches it, and
// the entries of one folder keep the order of the listing. Links to folders are
// yielded but not entered. A folder that is missing or cannot be listed, or whose
// listing breaks off, contributes what it gave so far and nothing else, silently.
class LocalWalk {
 public:
  explicit LocalWalk(const std::filesystem::path& folder);
  std::optional<LocalEntry> next();

 private:
  struct Level {
    std::filesystem::directory_iterator it;
    std::filesystem::path relative;
    int depth;
  };
  void enter(const std::filesystem::path& folder, const std::filesystem::path& relative, int depth);
  std::vector<Level> stack_;
};

// Regular-file and directory tests that follow links and answer false, never
// throw, for what cannot be examined.
bool is_regular_file_now(const std::filesystem::path& path);
bool is_directory_now(const std::filesystem::path& path);

// What the upload reads of a local file to tell whether it changed: its size
// and its modification time, following links.
struct LocalStamp {
  std::uint64_t size = 0;
  std::filesystem::file_time_type modified{};
  bool operator==(const LocalStamp&) const = default;
};

// Throws Failure with the cause when the file cannot be examined.
LocalStamp local_stamp(const std::filesystem::path& path);

// Deletes a file (a link itself, not its target) / removes an empty directory;
// throw Failure with the cause.
void delete_local_file(const std::filesystem::path& path);
void remove_local_directory(const std::filesystem::path& path);

// A local file open for reading; closed when the object goes.
class LocalFileReader {
 public:
  explicit LocalFileReader(const std::filesystem::path& path);  // throws Failure
  ~LocalFileReader();
  LocalFileReader(const LocalFileReader&) = delete;
  LocalFileReader& operator=(const LocalFileReader&) = delete;
  // Fills up to `size` bytes; returns how many, 0 at the end. Throws Failure.
  size_t read(char* buffer, size_t size);

 private:
#ifdef _WIN32
  void* handle_ = nullptr;  // a HANDLE
#else
  int fd_ = -1;
#endif
};

}  // namespace respaldo
