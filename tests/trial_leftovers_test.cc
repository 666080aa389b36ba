// Which names are the program's own trials: a leftover is removed only under
// its exact name, so that nothing of the user's that merely looks like one is.
#include "transfer/trial_leftovers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/fake_sftp.h"
#include "transfer/name_probe.h"

namespace respaldo {
namespace {

TEST(TrialLeftovers, OnlyTheExactNamesOfTheProgramsOwnTrialsAreTaken) {
  const struct {
    std::string name;
    bool trial;
  } cases[] = {
      {probe_folder_name(), true},
      {probe_file_name(), true},
      {probe_folder_name() + "-renamed", true},
      {".respaldo-probe-0123456789abcdef", true},
      {".respaldo-probe-0123456789ABCDEF", false},
      {".respaldo-probe-0123456789abcde", false},
      {".respaldo-probe-0123456789abcdef0", false},
      {".respaldo-probe-0123456789abcdeg", false},
      {".respaldo-probe-0123456789abcdef.sql", false},
      {".respaldo-probe-0123456789abcdef-renamed2", false},
      {".respaldo-probe-0123456789abcdef-Renamed", false},
      {".respaldo-probe--renamed", false},
      {".respaldo-probe-", false},
      {"x.respaldo-probe-0123456789abcdef", false},
      {".RESPALDO-PROBE-0123456789abcdef", false},
      {"respaldo-probe-0123456789abcdef", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_trial_name(c.name), c.trial) << c.name;
}

// However many a folder holds, one call removes a bounded number.
TEST(TrialLeftovers, OneCallRemovesABoundedNumber) {
  testing::FakeSftp sftp;
  sftp.add_directory("/srv/b");
  for (std::size_t i = 0; i < kMostTrialsRemoved + 20; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, ".respaldo-probe-%016zx", i);
    sftp.add_directory(std::string("/srv/b/") + name);
    sftp.nodes.at(std::string("/srv/b/") + name).modified -= 2 * 3600;
  }
  EXPECT_EQ(remove_old_trials(sftp, "/srv/b", std::chrono::system_clock::now()).size(), kMostTrialsRemoved);
  EXPECT_EQ(remove_old_trials(sftp, "/srv/b", std::chrono::system_clock::now()).size(), 20u);
}

}  // namespace
}  // namespace respaldo
