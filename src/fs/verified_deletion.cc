/*
 * Splits an entry's path text into the folders below the local folder and a name, then opens those
 * folders one by one from the handle the finder was given. The last folder reached is kept with
 * its text, so a run of entries from one folder opens it once. Each search may replace that pair,
 * so threads sharing a finder need a lock.
 */
#include "fs/verified_deletion.h"

#include <utility>

#include "base/failure.h"

namespace fs = std::filesystem;

namespace respaldo {

LocalEntryFinder::LocalEntryFinder(OpenFolderPtr folder, LocalPathText folder_text)
    : folder_(std::move(folder)), folder_text_(std::move(folder_text)) {}

std::optional<LocalEntryFinder::Place> LocalEntryFinder::find(const LocalPathText& path) {
  constexpr auto separator = fs::path::preferred_separator;
  if (!folder_ || path.compare(0, folder_text_.size(), folder_text_) != 0) {
    throw Failure("cannot open the folder it is in: not below the local folder");
  }
  // The text below the local folder: the folders on the way, then the name.
  // Names never hold the separator, so the text splits back into the names the
  // walk met.
  std::size_t start = folder_text_.size();
  // With "/data" and "/data/a/b.txt", start goes from 5 to 6, below is "a" and the name "b.txt".
  if (start < path.size() && path[start] == separator) ++start;
  const std::size_t last_separator = path.rfind(separator);
  const bool nested = last_separator != LocalPathText::npos && last_separator >= start;
  const std::size_t name_start = nested ? last_separator + 1 : start;
  const LocalPathText below = nested ? path.substr(start, last_separator - start) : LocalPathText();
  Place place{nullptr, fs::path(path.substr(name_start))};

  if (last_ && below == last_text_) {
    place.folder = last_;
    return place;
  }
  // Dropped before the walk, so that a walk that fails midway leaves no folder paired with the
  // wrong text.
  last_.reset();
  OpenFolderPtr folder = folder_;
  std::size_t at = 0;
  while (at < below.size()) {
    std::size_t end = below.find(separator, at);
    if (end == LocalPathText::npos) end = below.size();
    folder = open_subfolder(folder, fs::path(below.substr(at, end - at)), "cannot open the folder it is in");
    if (!folder) return std::nullopt;
    at = end + 1;
  }
  last_ = folder;
  last_text_ = below;
  place.folder = std::move(folder);
  return place;
}

}  // namespace respaldo
