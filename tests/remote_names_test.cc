/*
 * Checks how folded_name turns remote names into comparison keys and how temporary_remote_name
 * makes the name a copy has while it is unfinished. Fixed pairs show which spellings count as one
 * name, and fixed names show the suffix, its recognition and the cut at 255 bytes. A larger
 * generated set then goes through both functions, with maps keyed by the results to expose two
 * files that would meet at one remote name.
 */
#include "transfer/remote_names.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/named_cases.h"

namespace respaldo {
namespace {

using testing::PrintTo;

struct FoldCase {
  const char* name;
  std::string first;
  std::string second;
  bool one_key;
};

class FoldedNameTest : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldedNameTest, NamesAServerMayTakeAsOneShareAKey) {
  EXPECT_EQ(folded_name(GetParam().first) == folded_name(GetParam().second), GetParam().one_key);
}

// In the last row \xff and the letter are separate literals because a hex escape would take the a
// as one more digit. Those bytes are not valid UTF-8, and there even letter case must keep the
// keys apart.
INSTANTIATE_TEST_SUITE_P(
    Names, FoldedNameTest,
    ::testing::Values(FoldCase{"LetterCase", "A.txt", "a.txt", true},
                      FoldCase{"AccentedCapital", "\u00c9t\u00e9.txt", "\u00e9t\u00e9.txt", true},
                      FoldCase{"ComposedAndDecomposed", "caf\u00e9", "cafe\u0301", true},
                      FoldCase{"SharpS", "stra\u00dfe", "STRASSE", true},
                      FoldCase{"KelvinSign", "\u212a", "k", true},
                      FoldCase{"TrailingDotsAndSpaces", "informe. .", "informe", true},
                      FoldCase{"LeadingDotsStay", ".bashrc", "bashrc", false},
                      FoldCase{"DifferentLetters", "a.txt", "b.txt", false},
                      FoldCase{"DifferentAccents", "caf\u00e9", "caf\u00e8", false},
                      FoldCase{"NotUtf8IsItsOwnKey", "\xff" "a", "\xff" "A", false}),
    testing::CaseName());

TEST(TemporaryName, ShortNamesGetTheSuffixAndLongOnesFit) {
  EXPECT_EQ(temporary_remote_name("base.sql"), "base.sql.respaldo-part");
  EXPECT_TRUE(looks_like_temporary_remote_name("X.RESPALDO-PART"));
  EXPECT_TRUE(looks_like_temporary_remote_name("x.re\u017fpaldo-part"));  // a long s folds to s
  EXPECT_TRUE(looks_like_temporary_remote_name("x.respaldo-part. "));
  EXPECT_FALSE(looks_like_temporary_remote_name("base.sql"));
  EXPECT_FALSE(looks_like_temporary_remote_name("respaldo-part"));

  // 130 + 60 * 2 = 250 bytes, and the 14 of the suffix would make 264, over the limit of 255, so
  // this name has to be shortened.
  const std::string accented(130, 'x');
  std::string many;
  for (int i = 0; i < 60; ++i) many += "\u00f1";
  const std::string cut = temporary_remote_name(accented + many);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_EQ(cut.substr(0, accented.size()), accented);
  // What is kept of the ñs is whole ñs.
  const std::string kept = cut.substr(accented.size(), cut.find('~') - accented.size());
  EXPECT_EQ(kept.size() % 2, 0u);
  for (std::size_t i = 0; i < kept.size(); i += 2) EXPECT_EQ(kept.substr(i, 2), "\u00f1");
}

// Names of up to 255 bytes, random and crafted: a name spelled like another's
// shortened temporary name (the beginning, "~", its digits), in capitals too,
// names that differ only in case or composition, temporary names themselves.
std::vector<std::string> generated_names() {
  // The fixed seed gives the same names in every run, so a failure can be repeated.
  std::mt19937 random(20261215);
  const std::vector<std::string> pieces = {"a", "A", "b", "B", "~", "0", "9", "f", "F", ".", " ", "-",
                                           "\u00f1", "\u00e9", "e\u0301", "\u017f", "\uff10", "\xff", "x"};
  const auto random_name = [&](std::size_t bytes) {
    std::string name;
    while (name.size() < bytes) name += pieces[random() % pieces.size()];
    while (name.size() > bytes) name.pop_back();
    if (name.empty()) name = "n";
    return name;
  };
  std::vector<std::string> names;
  for (int i = 0; i < 1500; ++i) names.push_back(random_name(1 + random() % 255));
  for (int i = 0; i < 300; ++i) {
    // 242 to 255 bytes: with the 14-byte suffix even the shortest would take 256, so each of these
    // has to be cut.
    const std::string longer = random_name(242 + random() % 14);
    const std::string temporary = temporary_remote_name(longer);
    // Without its suffix the shortened name is a possible file name of at most 241 bytes. Simply
    // adding the suffix to it would give the temporary name of the longer file again, which is the
    // clash looked for.
    const std::string spelled_alike = temporary.substr(0, temporary.size() - std::string(".respaldo-part").size());
    std::string capitals = spelled_alike;
    for (char& c : capitals) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    for (const auto& name : {longer, spelled_alike, capitals, temporary}) names.push_back(name);
  }
  for (std::size_t bytes : {1u, 200u, 240u, 241u, 242u, 254u, 255u}) {
    names.push_back(std::string(bytes, 'x'));
    names.push_back(std::string(bytes, 'X'));
  }
  return names;
}

TEST(TemporaryName, NeverTheNameOfAnotherFileOrAnotherFilesTemporaryNameEvenFolded) {
  const std::vector<std::string> names = generated_names();
  std::map<std::string, std::string> by_temporary;         // temporary name -> name
  std::map<std::string, std::string> by_folded_temporary;  // its folded form -> the name's folded form
  std::set<std::string> folded_sendable;                   // folded names of the files that may be sent
  for (const auto& name : names) {
    const std::string temporary = temporary_remote_name(name);
    ASSERT_LE(temporary.size(), 255u) << name;
    ASSERT_TRUE(looks_like_temporary_remote_name(temporary)) << name;
    // emplace keeps an existing entry and returns it, so a temporary name met again passes only if
    // the same name made it, as repeats in the list do.
    const auto [same, new_temporary] = by_temporary.emplace(temporary, name);
    EXPECT_TRUE(new_temporary || same->second == name) << name << " and " << same->second;
    const auto [folded, new_folded] = by_folded_temporary.emplace(folded_name(temporary), folded_name(name));
    EXPECT_TRUE(new_folded || folded->second == folded_name(name)) << name;
    if (!looks_like_temporary_remote_name(name)) folded_sendable.insert(folded_name(name));
  }
  // This waits until the list is done because a later name may equal the temporary name of an
  // earlier one.
  for (const auto& [folded_temporary, folded_of_name] : by_folded_temporary) {
    EXPECT_EQ(folded_sendable.count(folded_temporary), 0u) << folded_temporary;
  }
}

}  // namespace
}  // namespace respaldo
