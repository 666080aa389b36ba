// The verified list keeps each folder's text once and each file's name apart
// from it: every text must come back exactly as it went in, and be found by
// exactly that text and no other.
#include "fs/verified_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cleanup/delete_local_files.h"
#include "support/file_tree.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Text = LocalPathText;

// The platform's text for a UTF-8 path written with "/" between the names.
Text text_of(const std::string& utf8_text) { return path_from_utf8(utf8_text).make_preferred().native(); }

LocalStamp stamp_of(std::uint64_t n) {
  LocalStamp stamp;
  stamp.size = n;
  stamp.modified = fs::file_time_type(fs::file_time_type::duration(1'700'000'000 + static_cast<long long>(n)));
  stamp.device = 7 + n % 3;
  stamp.file_id = 1000 + n;
  return stamp;
}

// Texts that differ in the places where a split into folder and name could go
// wrong: no folder, an empty name, the same name in several folders, folders
// whose texts start alike, a "." on the way, names with spaces, line breaks,
// accents in both forms, and a name longer than a block of names.
std::vector<Text> odd_texts() {
  std::vector<Text> texts = {
      text_of("/data/local/a.txt"),
      text_of("/data/local/sub/a.txt"),
      text_of("/data/local/sub2/a.txt"),
      text_of("/data/local/sub/sub/a.txt"),
      text_of("/data/local/./a.txt"),
      text_of("/data/local/sub/"),
      text_of("/data/local/with space/ name with spaces .txt"),
      text_of("/data/local/línea\nnueva/ñandú.txt"),
      text_of("/data/local/caf\xC3\xA9/e\xCC\x81.txt"),
      text_of("/data/local/caf\xC3\xA9/\xC3\xA9.txt"),
      text_of("no-folder-at-all.txt"),
      text_of("/top.txt"),
      Text(),
  };
  texts.push_back(text_of("/data/local/long/" + std::string(40'000, 'n') + ".dat"));
  texts.push_back(text_of("/data/local/" + std::string(5'000, 'd') + "/" + std::string(3'000, 'x')));
#ifndef _WIN32
  // On POSIX a backslash is a character of a name, not a separator.
  texts.push_back(text_of("/data/local/back\\slash/a.txt"));
  texts.push_back(text_of("/data/local/back/slash\\a.txt"));
#endif
  return texts;
}

TEST(VerifiedListTest, EveryTextComesBackAsItWentInAndIsFoundByItAlone) {
  const std::vector<Text> texts = odd_texts();
  VerifiedList list;
  for (std::size_t i = 0; i < texts.size(); ++i) list.push_back(VerifiedFile{texts[i], stamp_of(i)});

  ASSERT_EQ(list.size(), texts.size());
  std::size_t i = 0;
  for (const VerifiedFile& file : list) {
    EXPECT_EQ(file.local_path, texts[i]) << i;
    EXPECT_EQ(file.stamp, stamp_of(i)) << i;
    ++i;
  }
  EXPECT_EQ(i, texts.size());
  EXPECT_EQ(list.back().local_path, texts.back());

  const VerifiedListLookup lookup(list);
  for (std::size_t j = 0; j < texts.size(); ++j) EXPECT_EQ(lookup.find(texts[j]), j) << j;
  // Near texts are other files.
  for (const Text& other : {text_of("/data/local/A.txt"), text_of("/data/local/a.txt "), text_of("/data/local/a.tx"),
                            text_of("/data/local/sub"), text_of("/data/local/sub/b.txt"), text_of("/data/local/"),
                            text_of("/data/local//a.txt"), text_of("/data/local/sub/sub/sub/a.txt"),
                            text_of("/data/local/caf\xC3\xA9/\xC3\xA9.txt ")}) {
    EXPECT_EQ(lookup.find(other), std::nullopt) << fs::path(other).string();
  }
}

// Files come folder after folder, and back to a folder after its subfolders:
// each file keeps its own folder, however many there are.
TEST(VerifiedListTest, ManyFoldersVisitedAgainKeepEachFileInItsOwn) {
  constexpr int kFolders = 3000;
  std::vector<Text> texts;
  for (int round = 0; round < 3; ++round) {
    for (int folder = 0; folder < kFolders; ++folder) {
      texts.push_back(text_of("/l/d" + std::to_string(folder % 7) + "/f" + std::to_string(folder) + "/n" +
                              std::to_string(round) + ".dat"));
    }
  }
  VerifiedList list;
  for (std::size_t i = 0; i < texts.size(); ++i) list.push_back(VerifiedFile{texts[i], stamp_of(i)});
  const VerifiedListLookup lookup(list);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(list.path(i), texts[i]) << i;
    ASSERT_EQ(list.stamp(i), stamp_of(i)) << i;
    ASSERT_EQ(lookup.find(texts[i]), i) << i;
  }
}

TEST(VerifiedListTest, WithoutLeavesOutExactlyThoseAndKeepsTheOrder) {
  const std::vector<Text> texts = odd_texts();
  VerifiedList list;
  for (std::size_t i = 0; i < texts.size(); ++i) list.push_back(VerifiedFile{texts[i], stamp_of(i)});
  const VerifiedList kept = list.without({texts.size() - 1, 0, 5, 5});

  std::vector<Text> expected;
  std::vector<LocalStamp> stamps;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i == 0 || i == 5 || i + 1 == texts.size()) continue;
    expected.push_back(texts[i]);
    stamps.push_back(stamp_of(i));
  }
  ASSERT_EQ(kept.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(kept[i].local_path, expected[i]);
    EXPECT_EQ(kept[i].stamp, stamps[i]);
  }
  const VerifiedListLookup lookup(kept);
  EXPECT_EQ(lookup.find(texts[0]), std::nullopt);
  EXPECT_EQ(lookup.find(texts[5]), std::nullopt);
  EXPECT_EQ(lookup.find(texts[1]), 0u);
}

// A list handed on leaves nothing behind that could still write into it.
TEST(VerifiedListTest, AListMovedFromIsEmptyAndTheOtherKeepsItsTexts) {
  VerifiedList first;
  first.push_back(VerifiedFile{text_of("/l/a/one"), stamp_of(1)});
  VerifiedList second = std::move(first);
  first.push_back(VerifiedFile{text_of("/l/b/two"), stamp_of(2)});  // NOLINT(bugprone-use-after-move)
  second.push_back(VerifiedFile{text_of("/l/a/three"), stamp_of(3)});

  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].local_path, text_of("/l/b/two"));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].local_path, text_of("/l/a/one"));
  EXPECT_EQ(second[1].local_path, text_of("/l/a/three"));
  EXPECT_EQ(VerifiedListLookup(second).find(text_of("/l/b/two")), std::nullopt);

  second.clear();
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(VerifiedListLookup(second).find(text_of("/l/a/one")), std::nullopt);
}

// On a real folder of many subfolders with odd names, the clean-up deletes
// exactly the files on the list and keeps every other file (the folders that
// hold one stay, each with its line).
TEST(VerifiedListTest, TheCleanUpDeletesExactlyTheVerifiedFilesOfManyFolders) {
  TempDir dir;
  const fs::path local = dir.path() / "local";
  std::vector<std::string> folder_names = {"a", "a b", "ä", "ab", "x" + std::string(200, 'y'), "-"};
  std::vector<std::string> file_names = {"f", "ñ.txt", "f.f"};
#ifndef _WIN32
  // Names Windows would not keep as they are.
  folder_names.push_back("a.");
  file_names.push_back("f ");
#endif
  std::vector<fs::path> verified;
  std::vector<fs::path> kept;
  int n = 0;
  for (int top = 0; top < 40; ++top) {
    for (const std::string& name : folder_names) {
      const fs::path folder = local / path_from_utf8("t" + std::to_string(top)) / path_from_utf8(name);
      std::vector<std::string> files = file_names;
      files.push_back(name);
      for (const std::string& file : files) {
        const fs::path path = folder / path_from_utf8(file);
        write_file(path, std::to_string(n));
        (n++ % 3 == 0 ? kept : verified).push_back(path);
      }
    }
  }
  write_file(local / "top.txt", "top");
  verified.push_back(local / "top.txt");

  VerifiedList list;
  for (const fs::path& path : verified) list.push_back(VerifiedFile{path.native(), local_stamp(path)});
  MemoryConsole out;
  const CleanUpCounts counts = delete_local_files(local.string(), list, out);

  EXPECT_EQ(counts.deleted, verified.size());
  for (const fs::path& path : verified) EXPECT_FALSE(fs::exists(path)) << path;
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(local));
}

}  // namespace
}  // namespace respaldo
