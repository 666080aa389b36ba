/*
 * Fills in by hand an entry that names the file within its opened parent folder, opens the file
 * from that entry, and moves the reader to the heap for the caller.
 */
#include "support/local_reader.h"

#include <stdexcept>

namespace respaldo::testing {

std::unique_ptr<LocalFileReader> open_as_a_run_does(const std::filesystem::path& path) {
  LocalEntry entry;
  entry.path = path;
  entry.relative = path.filename().string();
  entry.name = path.filename();
  entry.parent = open_local_folder(path.parent_path(), "cannot list the folder");
  entry.type = LocalEntryType::kFile;
  auto reader = open_local_file(entry);
  if (!reader) throw std::runtime_error("cannot open " + path.string());
  return std::make_unique<LocalFileReader>(std::move(*reader));
}

}  // namespace respaldo::testing
