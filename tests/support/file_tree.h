// Trees that tests build to try the walk the way a hostile user or an unusual
// backup would: folders swapped for links while a run goes on, and paths longer
// than the system takes whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace respaldo::testing {

// Moves the folder `folder` to `moved_to` and puts a link to the folder
// `target` in its place, as anyone who can write the folder above could while a
// run goes on. False where the system refuses to make links (Windows without
// the privilege or developer mode; under wine the Unix side makes the link);
// throws on any other failure, such as a folder that cannot be moved.
bool swap_folder_for_link(const std::filesystem::path& folder, const std::filesystem::path& moved_to,
                          const std::filesystem::path& target);

// How a folder whose place a link took fails to open: the system's own words
// on Linux, respaldo's on Windows (where it is a reparse point).
std::string link_in_a_folders_place_text();

// A path longer than the system takes whole: PATH_MAX (4,096 bytes) on Linux,
// MAX_PATH (260 characters) on Windows (kept short of what wine's own Unix
// side takes, so that the tests run there too).
#ifdef _WIN32
inline constexpr std::size_t kLongerThanAWholePath = 700;
#else
inline constexpr std::size_t kLongerThanAWholePath = 4'200;
#endif

// Folder names, 200 characters each, enough of them to make `length` characters
// of path.
std::vector<std::string> long_folder_names(std::size_t length);

// Writes `content` to the file `name` in the folders `folders` below `root`,
// making each folder relative to the one above it, so that the whole path may be
// longer than the system takes. Throws std::runtime_error on failure.
void write_deep_file(const std::filesystem::path& root, const std::vector<std::string>& folders,
                     const std::string& name, std::string_view content);

}  // namespace respaldo::testing
