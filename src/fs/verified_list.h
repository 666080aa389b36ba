// The files a run verified, as the clean-up needs them: each one's path text
// and the stamp it had when it was verified. A run of many small files keeps
// one entry a file from its verification to the end of the clean-up, so the
// list is kept compact: each folder's text once, and for a file its name, the
// number of its folder and its stamp (48 bytes and the name). Nothing already
// in it moves as it grows, so it never needs twice its size for a moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fs/local_walk.h"
#include "fs/path_text.h"

namespace respaldo {

// One file whose remote copy had the local file's size after the transfer:
// its local path exactly as the walk produced it, and its stamp (size,
// modification time, which file it is) when it was verified.
struct VerifiedFile {
  LocalPathText local_path;
  LocalStamp stamp;
};

// The verified list, in the order entries were added (the walk's). Hands out
// each entry as a VerifiedFile made afresh, whose path text is exactly the
// text that was added, whatever it holds.
class VerifiedList {
 public:
  using Char = LocalPathText::value_type;
  using Text = std::basic_string_view<Char>;

  VerifiedList();
  ~VerifiedList();
  VerifiedList(VerifiedList&&) noexcept;
  VerifiedList& operator=(VerifiedList&&) noexcept;
  VerifiedList(const VerifiedList&) = delete;
  VerifiedList& operator=(const VerifiedList&) = delete;

  void push_back(const VerifiedFile& file);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The folders that hold an entry.
  std::size_t folder_count() const { return folders_.size(); }
  void clear();

  LocalPathText path(std::size_t index) const;
  const LocalStamp& stamp(std::size_t index) const { return record(index).stamp; }
  VerifiedFile operator[](std::size_t index) const { return VerifiedFile{path(index), stamp(index)}; }
  VerifiedFile back() const { return (*this)[size_ - 1]; }

  // The list without the entries at `indices` (in any order; each below size()).
  VerifiedList without(std::vector<std::size_t> indices) const;

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = VerifiedFile;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = VerifiedFile;

    const_iterator() = default;
    const_iterator(const VerifiedList* list, std::size_t index) : list_(list), index_(index) {}
    VerifiedFile operator*() const { return (*list_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    const VerifiedList* list_ = nullptr;
    std::size_t index_ = 0;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

 private:
  friend class VerifiedListLookup;

  // A path text splits at its last separator: the folder's text, separator
  // included (empty when there is none), and the name after it. The two
  // together give back the text as it was.
  struct Record {
    const Char* name = nullptr;  // in names_
    std::uint32_t name_length = 0;
    std::uint32_t folder = 0;  // in folders_
    LocalStamp stamp;
  };
  static constexpr std::size_t kRecordsPerBlock = 1024;
  static constexpr std::size_t kNameBlockChars = 16 * 1024;

  const Record& record(std::size_t index) const {
    return records_[index / kRecordsPerBlock][index % kRecordsPerBlock];
  }
  std::optional<std::uint32_t> folder_number(Text folder) const;
  std::uint32_t add_folder(Text folder);
  const Char* add_name(Text name);

  std::size_t size_ = 0;
  std::vector<std::unique_ptr<Record[]>> records_;
  std::vector<std::unique_ptr<Char[]>> names_;
  Char* name_free_ = nullptr;  // in the last block of names_
  std::size_t name_block_left_ = 0;
  // A deque: a folder's text stays where it is, and the view of it that
  // numbers it stays good.
  std::deque<LocalPathText> folders_;
  std::unordered_map<Text, std::uint32_t> folder_numbers_;
};

// Finds an entry of a verified list by its path text, exactly as it was
// added, with one binary search among the entries of its folder. Takes 4
// bytes an entry; the list must stay as it is while this is used.
class VerifiedListLookup {
 public:
  explicit VerifiedListLookup(const VerifiedList& list);
  // The index of an entry with that very text; nullopt when none has it.
  std::optional<std::size_t> find(const LocalPathText& path) const;

 private:
  const VerifiedList& list_;
  std::vector<std::uint32_t> by_place_;  // indices, by folder number, then name
};

}  // namespace respaldo
