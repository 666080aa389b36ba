// Which files go, as the run and --check both judge them, on the real file
// system: each case one file in a fresh folder, judged as the walk finds it.
#include "transfer/admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/file_access.h"
#include "support/named_cases.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PrintTo;
using Verdict = Admission::Verdict;

struct AdmissionCase {
  std::string name;
  std::string file;                            // below the folder
  std::function<void(const fs::path&)> after;  // done to the file once the walk listed it
  AdmissionRule rule;
  Verdict verdict;
  std::string why;  // the start of `why`; empty: none
  bool stamped;     // its size and time were read
};

class AdmissionTest : public ::testing::TestWithParam<AdmissionCase> {
 protected:
  testing::TempDir dir{"respaldo-admission"};
};

TEST_P(AdmissionTest, TheRunAndTheCheckJudgeAFileAlike) {
  const AdmissionCase& c = GetParam();
#ifdef _WIN32
  // Windows refuses to open a folder as a file ("access denied"): there that
  // is a file that could not be opened, which the run reports as a failure.
  if (c.name == "AFolderSinceTheWalkListedIt") GTEST_SKIP() << "a folder cannot be opened as a file on Windows";
#endif
  testing::write_file(dir.path() / c.file, "12345");
  LocalWalk walk(dir.path());
  std::optional<LocalEntry> entry;
  while ((entry = walk.next()) && entry->type != LocalEntryType::kFile) {
  }
  ASSERT_TRUE(entry);
  if (c.after) c.after(dir.path() / c.file);

  const Admission admission = admit_file(*entry, c.rule, fs::file_time_type::clock::now());

  EXPECT_EQ(static_cast<int>(admission.verdict), static_cast<int>(c.verdict)) << admission.why;
  EXPECT_EQ(admission.why.rfind(c.why, 0), 0u) << admission.why;
  if (c.why.empty()) {
    EXPECT_EQ(admission.why, "");
  }
  EXPECT_EQ(admission.stamp.has_value(), c.stamped);
  if (c.stamped) {
    EXPECT_EQ(admission.stamp->size, 5u);
  }
  // Only a file that goes keeps its reader open.
  EXPECT_EQ(admission.reader.has_value(), c.verdict == Verdict::kGoes);
}

INSTANTIATE_TEST_SUITE_P(
    Files, AdmissionTest,
    ::testing::Values(
        AdmissionCase{"OldEnough", "a.txt", {}, {0s, 0s}, Verdict::kGoes, "", true},
        AdmissionCase{"YoungerThanMinAge", "a.txt", {}, {600s, 600s}, Verdict::kHeldBack, "modified ", true},
        // Refused by its name before its age is looked at.
        AdmissionCase{"ANameARunNeverSends", "a.txt.respaldo-prev", {}, {600s, 600s}, Verdict::kRefused,
                      "the name ends like the names previous copies are set aside under", false},
        AdmissionCase{"GoneSinceTheWalkListedIt", "a.txt", [](const fs::path& file) { fs::remove(file); },
                      {0s, 0s}, Verdict::kNotAFile, "", false},
        AdmissionCase{"AFolderSinceTheWalkListedIt", "a.txt",
                      [](const fs::path& file) {
                        fs::remove(file);
                        fs::create_directory(file);
                      },
                      {0s, 0s}, Verdict::kNotAFile, "", false}),
    testing::CaseName());

}  // namespace
}  // namespace respaldo
