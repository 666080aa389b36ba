// Local paths as text: how the settings' UTF-8 becomes a path and a path
// becomes the text the console, the log and the remote paths carry, and the
// local folder's text that every path the walk yields starts with.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace respaldo
