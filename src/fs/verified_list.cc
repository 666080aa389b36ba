/*
 * Keeps a long list of verified files in little memory and finds entries in it by path. Each path
 * is cut at its last separator: the folder's text is stored once and numbered, the name is copied
 * into large shared blocks, and a fixed-size record ties both to the stamp. Reading an entry joins
 * the two parts again. A lookup sorts record numbers rather than records, and searches them by
 * folder number and name.
 */
#include "fs/verified_list.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <utility>

#include "base/failure.h"

namespace respaldo {

namespace {

constexpr auto kSeparator = std::filesystem::path::preferred_separator;

struct SplitText {
  VerifiedList::Text folder;  // up to and with the last separator
  VerifiedList::Text name;
};

// The two parts joined give the text back exactly: "/data/a/b.txt" becomes "/data/a/" and "b.txt".
// Both are views into the given text and last no longer than it does.
SplitText split(VerifiedList::Text text) {
  const std::size_t last = text.rfind(kSeparator);
  if (last == VerifiedList::Text::npos) return {VerifiedList::Text(), text};
  return {text.substr(0, last + 1), text.substr(last + 1)};
}

// Folder numbers and the lookup's indices are held in 32 bits, so neither count may pass this.
constexpr std::size_t kMostEntries = std::numeric_limits<std::uint32_t>::max();

}  // namespace

VerifiedList::VerifiedList() = default;
VerifiedList::~VerifiedList() = default;

// What was moved from is left empty, never still writing names into blocks
// it gave away.
VerifiedList::VerifiedList(VerifiedList&& other) noexcept { *this = std::move(other); }

VerifiedList& VerifiedList::operator=(VerifiedList&& other) noexcept {
  if (this == &other) return *this;
  // The folders' texts are not moved one by one: the views that number them
  // stay good.
  size_ = std::exchange(other.size_, 0);
  records_ = std::move(other.records_);
  names_ = std::move(other.names_);
  name_free_ = std::exchange(other.name_free_, nullptr);
  name_block_left_ = std::exchange(other.name_block_left_, 0);
  folders_ = std::move(other.folders_);
  folder_numbers_ = std::move(other.folder_numbers_);
  // A moved-from container need not be empty, so each is cleared, the numbers before the folder
  // texts their keys point into.
  other.records_.clear();
  other.names_.clear();
  other.folder_numbers_.clear();
  other.folders_.clear();
  return *this;
}

void VerifiedList::clear() { *this = VerifiedList(); }

std::optional<std::uint32_t> VerifiedList::folder_number(Text folder) const {
  const auto found = folder_numbers_.find(folder);
  if (found == folder_numbers_.end()) return std::nullopt;
  return found->second;
}

std::uint32_t VerifiedList::add_folder(Text folder) {
  // Files come folder by folder, mostly: the last folder is the likely one.
  if (!folders_.empty() && Text(folders_.back()) == folder) return static_cast<std::uint32_t>(folders_.size() - 1);
  if (const auto number = folder_number(folder)) return *number;
  if (folders_.size() >= kMostEntries) throw Failure("too many folders for the verified list");
  const auto number = static_cast<std::uint32_t>(folders_.size());
  // The key must view the stored text, not the argument, which points into the caller's path and
  // may be gone after the call.
  const LocalPathText& kept = folders_.emplace_back(folder);
  folder_numbers_.emplace(Text(kept), number);
  return number;
}

// Copies the name without a terminator, so the record's length is needed to read it. Blocks are
// never resized, so the pointers handed out stay good while more names come. An empty name takes
// no room and gives null.
const VerifiedList::Char* VerifiedList::add_name(Text name) {
  if (name.empty()) return nullptr;
  if (name.size() > name_block_left_) {
    // A new block; what the last one had left stays unused. A name longer
    // than a block gets one of its own size.
    const std::size_t chars = std::max(kNameBlockChars, name.size());
    names_.push_back(std::make_unique_for_overwrite<Char[]>(chars));
    name_free_ = names_.back().get();
    name_block_left_ = chars;
  }
  Char* const at = name_free_;
  std::copy(name.begin(), name.end(), at);
  name_free_ += name.size();
  name_block_left_ -= name.size();
  return at;
}

void VerifiedList::push_back(const VerifiedFile& file) {
  if (size_ >= kMostEntries) throw Failure("too many files for the verified list");
  const SplitText parts = split(file.local_path);
  if (parts.name.size() > std::numeric_limits<std::uint32_t>::max()) throw Failure("a name too long for the verified list");
  // The second condition matters after a failure: if an earlier call added the block and then
  // threw, size_ has not moved, and the block already there is used.
  if (size_ % kRecordsPerBlock == 0 && size_ / kRecordsPerBlock == records_.size()) {
    records_.push_back(std::make_unique<Record[]>(kRecordsPerBlock));
  }
  Record record;
  record.folder = add_folder(parts.folder);
  record.name = add_name(parts.name);
  record.name_length = static_cast<std::uint32_t>(parts.name.size());
  record.stamp = file.stamp;
  records_[size_ / kRecordsPerBlock][size_ % kRecordsPerBlock] = record;
  // Counted last, so a throw above leaves the list with the entries it had.
  ++size_;
}

LocalPathText VerifiedList::path(std::size_t index) const {
  const Record& entry = record(index);
  const LocalPathText& folder = folders_[entry.folder];
  LocalPathText text;
  text.reserve(folder.size() + entry.name_length);
  text += folder;
  if (entry.name_length > 0) text.append(entry.name, entry.name_length);
  return text;
}

// Sorting lets one cursor pass over the indices alongside the entries: {3, 1, 3} becomes {1, 3,
// 3}, and entries 1 and 3 are left out. Repeats are skipped together, and an index past the end
// matches nothing. The rest keep their order, but their folders are numbered afresh.
VerifiedList VerifiedList::without(std::vector<std::size_t> indices) const {
  std::sort(indices.begin(), indices.end());
  VerifiedList kept;
  auto next_left_out = indices.begin();
  for (std::size_t index = 0; index < size_; ++index) {
    if (next_left_out != indices.end() && *next_left_out == index) {
      while (next_left_out != indices.end() && *next_left_out == index) ++next_left_out;
      continue;
    }
    kept.push_back((*this)[index]);
  }
  return kept;
}

VerifiedListLookup::VerifiedListLookup(const VerifiedList& list) : list_(list) {
  by_place_.resize(list.size());
  for (std::size_t index = 0; index < list.size(); ++index) by_place_[index] = static_cast<std::uint32_t>(index);
  // Folders are ordered by number, not by text. Being stable, the sort keeps entries with the same
  // path in list order, so find returns the earliest.
  std::stable_sort(by_place_.begin(), by_place_.end(), [&list](std::uint32_t a, std::uint32_t b) {
    const VerifiedList::Record& first = list.record(a);
    const VerifiedList::Record& second = list.record(b);
    if (first.folder != second.folder) return first.folder < second.folder;
    return VerifiedList::Text(first.name, first.name_length) < VerifiedList::Text(second.name, second.name_length);
  });
}

std::optional<std::size_t> VerifiedListLookup::find(const LocalPathText& path) const {
  const SplitText parts = split(path);
  const std::optional<std::uint32_t> folder = list_.folder_number(parts.folder);
  if (!folder) return std::nullopt;
  const auto place_of = [this](std::uint32_t index) {
    const VerifiedList::Record& entry = list_.record(index);
    return std::pair(entry.folder, VerifiedList::Text(entry.name, entry.name_length));
  };
  const std::pair wanted(*folder, parts.name);
  // Must order places just as the constructor's sort does. The search stops at the first place not
  // below the wanted one, which may be another file: among (0, "a"), (0, "c") a search for (0,
  // "b") stops at "c", hence the comparison after it.
  const auto found = std::lower_bound(by_place_.begin(), by_place_.end(), wanted,
                                      [&place_of](std::uint32_t index, const auto& place) { return place_of(index) < place; });
  if (found == by_place_.end() || place_of(*found) != wanted) return std::nullopt;
  return *found;
}

}  // namespace respaldo
