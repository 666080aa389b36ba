// A local file opened for reading as a run opens one: through its folder, with
// the same checks.
#pragma once

#include <filesystem>
#include <memory>

#include "fs/file_reader.h"

namespace respaldo::testing {

// Throws std::runtime_error when the file cannot be opened.
std::unique_ptr<LocalFileReader> open_as_a_run_does(const std::filesystem::path& path);

}  // namespace respaldo::testing
