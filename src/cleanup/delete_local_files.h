#pragma once

#include <string>

#include "base/console.h"
#include "transfer/upload_directory.h"

namespace respaldo {

// Clears the local folder after a run: deletes each file on `uploaded_files`
// that is still as it was when verified, then removes the subfolders left
// empty, deepest first. The folder itself stays. Prints a line for each entry
// that fails and, at the end, the counts.
void delete_local_files(const std::string& local_dir, const VerifiedList& uploaded_files, Console& out);

}  // namespace respaldo
