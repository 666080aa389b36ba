// Names of one folder that a server may take as one, kept apart by their keys:
// which one goes, what the others say, and that the work grows with the
// names, not with their square.
#include "transfer/name_clashes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fs/local_walk.h"
#include "fs/path_text.h"
#include "support/fake_sftp.h"
#include "transfer/remote_directory.h"
#include "transfer/remote_names.h"

namespace respaldo {
namespace {

using testing::FakeSftp;

LocalEntry file_named(const std::string& name) {
  LocalEntry entry;
  entry.name = path_from_utf8(name);
  entry.relative = entry.name;
  entry.depth = 1;
  entry.type = LocalEntryType::kFile;
  return entry;
}

// The refusal of each name, in the order given ("" for a name that goes),
// once the server has told.
std::vector<std::string> settle(FakeSftp& sftp, NameClashes& clashes, const std::vector<std::string>& names) {
  std::vector<std::string> refusals(names.size(), "(not settled)");
  for (std::size_t i = 0; i < names.size(); ++i) {
    clashes.add_file(file_named(names[i]), [&refusals, i](const std::string& refusal) { refusals[i] = refusal; });
  }
  for (int round = 0; round < 100 && sftp.outstanding() > 0; ++round) sftp.wait_for_answers();
  return refusals;
}

std::string clash(const std::string& name, const std::string& first) {
  return "the server takes " + name + " and " + first + " in the same folder as one name; " + first + " goes, " +
         name + " is left for a later run: rename one of them";
}

// Of names that fold alike, a later one is refused only for one the server
// takes as the same name, and the line names the first such one.
TEST(NameClashes, ALaterNameIsRefusedForTheFirstTheServerTakesAsTheSame) {
  FakeSftp sftp;
  sftp.add_directory("/srv/b");
  const ServerNameRules case_blind{true, false, false, false};
  sftp.name_rule = [case_blind](const std::string& name) { return server_name_key(name, case_blind); };
  RemoteFolders folders(sftp);
  NameClashes clashes("/srv/b");
  clashes.use(sftp, folders, false);
  // The fullwidth letters fold to "a.txt" too, but a disk that ignores case
  // tells them from the ASCII ones.
  const std::vector<std::string> names = {"A.txt", "\uff21.txt", "b.txt", "a.txt", "\uff41.txt", "B.TXT"};
  EXPECT_EQ(settle(sftp, clashes, names),
            (std::vector<std::string>{"", "", "", clash("a.txt", "A.txt"), clash("\uff41.txt", "\uff21.txt"),
                                      clash("B.TXT", "b.txt")}));
  // One probe for the folder, whatever the number of names, and gone again.
  const std::string probe = "mkdir /srv/b/.respaldo-probe-";
  EXPECT_EQ(std::count_if(sftp.requests.begin(), sftp.requests.end(),
                          [&](const std::string& request) {
                            return request.rfind(probe, 0) == 0 && request.find('/', probe.size()) == std::string::npos;
                          }),
            1);
  for (const auto& [path, node] : sftp.nodes) EXPECT_EQ(path.find(".respaldo-probe-"), std::string::npos) << path;
}

// 5,000 names of one folder that fold alike once took 11 s: each new name
// was folded again against every earlier one. Counted, not timed: the keys
// made per name stay the same however many names there are.
TEST(NameClashes, TheWorkGrowsWithTheNamesNotWithTheirSquare) {
  for (const bool case_blind : {false, true}) {
    for (const std::size_t count : {std::size_t{512}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(case_blind ? "a case-blind server, " : "a byte-exact server, ") +
                   std::to_string(count) + " names");
      FakeSftp sftp;
      sftp.add_directory("/srv/b");
      const ServerNameRules rules{case_blind, false, false, false};
      if (case_blind) sftp.name_rule = [rules](const std::string& name) { return server_name_key(name, rules); };
      RemoteFolders folders(sftp);
      NameClashes clashes("/srv/b");
      clashes.use(sftp, folders, false);
      std::vector<std::string> names;
      for (std::size_t i = 0; i < count; ++i) {
        // Letter case variants of one name: the bits of i choose the capitals.
        std::string name = "informe-mensual";
        for (std::size_t bit = 0; bit < 12; ++bit) {
          if (i & (std::size_t{1} << bit)) name[bit + (bit >= 7 ? 1 : 0)] -= 'a' - 'A';
        }
        names.push_back(name + ".sql");
      }
      const auto refusals = settle(sftp, clashes, names);
      const auto refused = std::count_if(refusals.begin(), refusals.end(), [](const std::string& r) { return !r.empty(); });
      EXPECT_EQ(static_cast<std::size_t>(refused), case_blind ? count - 1 : 0);
      EXPECT_EQ(std::count(refusals.begin(), refusals.end(), "(not settled)"), 0);
      EXPECT_LE(clashes.name_keys_made(), 3 * count);
    }
  }
}

}  // namespace
}  // namespace respaldo
