#include "transfer/remote_path.h"

#include <gtest/gtest.h>

namespace respaldo {
namespace {

struct PathCase {
  const char* text;
  const char* normal_form;
  const char* parent;
};

TEST(RemotePath, NormalFormAndParent) {
  const PathCase cases[] = {
      {"/home/a/b", "/home/a/b", "/home/a"},
      {"/home/a/b/", "/home/a/b", "/home/a"},
      {"/home//a/./b", "/home/a/b", "/home/a"},
      {"\\home\\a\\b", "/home/a/b", "/home/a"},
      {"/home/a/..", "/home/a/..", "/home/a"},
      {"/home", "/home", "/"},
      {"/", "/", "/"},
      {"a/b", "a/b", "a"},
      {"bkups/", "bkups", "."},
      {".", ".", "."},
      // Components are kept as written: case, spaces, dots, ":" and non-ASCII.
      {"/srv/Año 2026/a.b.c/x:y", "/srv/Año 2026/a.b.c/x:y", "/srv/Año 2026/a.b.c"},
      {"/srv/...", "/srv/...", "/srv"},
      {"./a/./", "a", "."},
      {"", ".", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(remote_normal_form(c.text), c.normal_form);
    EXPECT_EQ(remote_parent(c.text), c.parent);
    // A parent is in normal form whatever it came from.
    EXPECT_EQ(remote_normal_form(remote_parent(c.text)), c.parent);
  }
}

TEST(RemotePath, Join) {
  const struct {
    const char* base;
    const char* relative;
    const char* joined;
  } cases[] = {
      {"/home/a/", "b\\c.txt", "/home/a/b/c.txt"},
      {".", "b", "b"},
      {"/srv/backup/", "Sub/Data.txt", "/srv/backup/Sub/Data.txt"},
      {"/srv/backup", "Data.txt", "/srv/backup/Data.txt"},
      {"/", "a", "/a"},
      {"bkups/", "x/y", "bkups/x/y"},
      {"/srv//b/./", "./x//y", "/srv/b/x/y"},
      {"/srv/b", "../x", "/srv/b/../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.relative);
    EXPECT_EQ(remote_join(c.base, c.relative), c.joined);
  }
}

TEST(RemotePath, LocalNamesAreCarriedWholeOrRefused) {
  const struct {
    const char* name;
    bool carried;
  } names[] = {
      {"Data.txt", true},      {"Año 2026", true},      {"...", true},        {".hidden", true},
      {"a:b", true},           {"..\\..\\x", false}, {"col\\x.txt", false}, {"same\\", false},
      {"..", false},           {".", false},            {"", false},          {"a/b", false},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remote_component_problem(c.name).empty(), c.carried) << remote_component_problem(c.name);
  }
  EXPECT_EQ(remote_join_names("/srv/backup/", {"Sub", "Data.txt"}), "/srv/backup/Sub/Data.txt");
  EXPECT_EQ(remote_join_names("\\srv\\b", {"...", "x"}), "/srv/b/.../x");
}

TEST(RemotePath, TemporaryNamesFitTheServerAndAreKnownAgain) {
  EXPECT_EQ(temporary_remote_name("base.sql"), "base.sql.respaldo-part");
  EXPECT_TRUE(looks_like_temporary_remote_name(temporary_remote_name("base.sql")));
  EXPECT_TRUE(looks_like_temporary_remote_name("X.RESPALDO-PART"));
  EXPECT_FALSE(looks_like_temporary_remote_name("base.sql"));
  EXPECT_FALSE(looks_like_temporary_remote_name("respaldo-part"));

  // Long names: the same name gives the same temporary name, two names that
  // share a long beginning give two, each at most 255 bytes, cut between
  // characters rather than inside one.
  const std::string start(200, 'a');
  const std::string first = start + std::string(30, 'b') + "ñ" + std::string(40, 'c');
  const std::string second = start + std::string(30, 'b') + "ñ" + std::string(40, 'd');
  EXPECT_EQ(temporary_remote_name(first), temporary_remote_name(first));
  EXPECT_NE(temporary_remote_name(first), temporary_remote_name(second));
  for (const std::string& name : {first, second, std::string(241, 'x'), std::string(255, 'x'),
                                  std::string(300, 'x')}) {
    const std::string temporary = temporary_remote_name(name);
    EXPECT_LE(temporary.size(), 255u) << name;
    EXPECT_TRUE(looks_like_temporary_remote_name(temporary));
  }
  const std::string accented(130, 'x');
  std::string many;
  for (int i = 0; i < 60; ++i) many += "ñ";
  const std::string cut = temporary_remote_name(accented + many);
  EXPECT_EQ(cut.substr(0, accented.size()), accented);
  // What is kept of the ñs is whole ñs.
  const std::string kept = cut.substr(accented.size(), cut.find('~') - accented.size());
  EXPECT_EQ(kept.size() % 2, 0u);
  for (std::size_t i = 0; i < kept.size(); i += 2) EXPECT_EQ(kept.substr(i, 2), "ñ");
}

}  // namespace
}  // namespace respaldo
