/*
 * Checks the text rules for remote paths: normal form, parent, joining, and which local names may
 * become one remote component. Tables pair each input with the exact result expected. A backslash
 * separates components in the paths given to remote_normal_form and remote_join, but is refused
 * within a single local name.
 */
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
  // A ".." is kept like any other component, so the parent of "/home/a/.." is "/home/a" and not
  // "/". Going up ends at "/" for absolute paths and at "." for relative ones, and each of these
  // is its own parent.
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

}  // namespace
}  // namespace respaldo
