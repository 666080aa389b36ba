/*
 * Reports ranged reads to the observer, and checks files by looking their names up again in the
 * folder they were listed in.
 */
#include "fs/file_reader.h"

namespace respaldo {

size_t LocalFileReader::read_to_send_at(std::uint64_t offset, char* buffer, size_t size) {
  const size_t filled = read_at(offset, buffer, size);
  // A read that throws is not reported; one giving 0 bytes is.
  if (read_observer_) read_observer_(filled);
  return filled;
}

bool LocalFileReader::still_has_its_name() const {
  const auto by_name = regular_file_stamp(*folder_, name_);
  // Only identity counts: a file rewritten in place still passes, another renamed over it does
  // not.
  return by_name && by_name->device == opened_.device && by_name->file_id == opened_.file_id;
}

bool may_be_read_as_file(const LocalEntry& entry) {
  switch (entry.type) {
    case LocalEntryType::kFile: return true;
    case LocalEntryType::kLink:
    case LocalEntryType::kUnknown:
      // Only a link to a regular file counts as that file.
      return regular_file_stamp(*entry.parent, entry.name).has_value();
    default: return false;
  }
}

}  // namespace respaldo
