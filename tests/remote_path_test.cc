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

}  // namespace
}  // namespace respaldo
