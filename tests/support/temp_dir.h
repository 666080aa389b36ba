#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace respaldo::testing {

// A fresh, uniquely named folder under /tmp (on Windows under the user's temp
// folder) that is removed (recursively, errors ignored) when the object goes away.
class TempDir {
 public:
  // `prefix` becomes the start of the folder name, which helps when
  // looking at leftovers of a crashed run.
  explicit TempDir(std::string_view prefix = "respaldo-test");
  ~TempDir();

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;

  const std::filesystem::path& path() const { return path_; }

 private:
  void remove() noexcept;

  std::filesystem::path path_;
};

// Writes `content` to `file` (replacing it), creating missing parent folders.
// Throws std::runtime_error on failure.
void write_file(const std::filesystem::path& file, std::string_view content);

// Returns the whole content of `file`. Throws std::runtime_error on failure.
std::string read_file(const std::filesystem::path& file);

}  // namespace respaldo::testing
