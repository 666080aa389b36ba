// The log file on the real file system: its rotation, what a log that cannot
// be opened says, and the time every line starts with.
#include "run/run_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <regex>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>

#include "fs/ownership.h"
#include "fs/small_file.h"
#endif
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/failure.h"
#include "base/local_time.h"
#include "fs/path_text.h"
#include "support/named_cases.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using testing::PrintTo;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::regex kStampedLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} .*\n)");

struct RotationCase {
  std::string name;
  std::optional<std::string> log;    // before the run; none: no log yet
  std::optional<std::string> older;  // LOG.1 before the run
  bool rotated;
};

class RotationTest : public ::testing::TestWithParam<RotationCase> {};

// A log over the limit when a run starts goes to LOG.1, in place of an older
// one; one at or under it, or none, is appended to.
TEST_P(RotationTest, OneOlderLogIsKeptAndTheNewRunStartsItsOwn) {
  const RotationCase& c = GetParam();
  TempDir dir;
  const fs::path log = dir.path() / "respaldo.log";
  const fs::path older = dir.path() / "respaldo.log.1";
  if (c.log) write_file(log, *c.log);
  if (c.older) write_file(older, *c.older);

  RunLog(log, 1024).interrupted();

  const std::string written = read_file(log);
  if (c.rotated) {
    EXPECT_EQ(read_file(older), *c.log);
    EXPECT_TRUE(std::regex_match(written, kStampedLine)) << written;
  } else {
    const std::string before = c.log.value_or("");
    ASSERT_EQ(written.substr(0, before.size()), before);
    EXPECT_TRUE(std::regex_match(written.substr(before.size()), kStampedLine)) << written;
    EXPECT_EQ(fs::exists(older), c.older.has_value());
    if (c.older) {
      EXPECT_EQ(read_file(older), *c.older);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Logs, RotationTest,
    ::testing::Values(RotationCase{"no_log_yet", std::nullopt, std::nullopt, false},
                      RotationCase{"under_the_limit", std::string(1000, 'a') + "\n", std::nullopt, false},
                      RotationCase{"at_the_limit", std::string(1023, 'a') + "\n", "older\n", false},
                      RotationCase{"over_the_limit", std::string(1024, 'a') + "\n", std::nullopt, true},
                      RotationCase{"over_the_limit_replacing_the_older", std::string(3000, 'b') + "\n",
                                   std::string(5000, 'c') + "\n", true}),
    testing::CaseName());

// Runs that share one log and start together: each looks at the size and
// renames under a lock on the log itself, and one that finds the log renamed
// under its hands opens the new one. Exactly one renames: the older log is
// never renamed away in place of a log just begun, and every run's line is in
// the new log.
TEST(RunLogRotation, RunsStartingTogetherRotateOnceAndLoseNoLog) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const fs::path log = dir.path() / "respaldo.log";
    const std::string before = std::string(5000, 'a') + "\n";
    write_file(log, before);
    constexpr int kRuns = 8;
    std::atomic<int> ready{0};
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&] {
        ++ready;
        while (ready < kRuns) std::this_thread::yield();
        RunLog(log, 1024).interrupted();
      });
    }
    for (auto& run : runs) run.join();
    EXPECT_EQ(read_file(dir.path() / "respaldo.log.1"), before);
    const std::string written = read_file(log);
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), kRuns) << written;
  }
}

#ifndef _WIN32
// The same, step by step: another run holds the lock while it renames the log
// and begins a new one; this run waits for it and appends to the new log.
TEST(RunLogRotation, ARunThatFindsTheLogRenamedUnderItsHandsAppendsToTheNewOne) {
  TempDir dir;
  const fs::path log = dir.path() / "respaldo.log";
  const fs::path older = dir.path() / "respaldo.log.1";
  const std::string before = std::string(5000, 'a') + "\n";
  write_file(log, before);
  const int held = ::open(log.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto opening = std::async(std::launch::async, [&] { RunLog(log, 1024).interrupted(); });
  EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  fs::rename(log, older);
  write_file(log, "begun by the other run\n");
  ::close(held);
  opening.get();
  EXPECT_EQ(read_file(older), before);
  const std::string written = read_file(log);
  ASSERT_EQ(written.rfind("begun by the other run\n", 0), 0u) << written;
  EXPECT_TRUE(std::regex_match(written.substr(23), kStampedLine)) << written;
}

// A log is its owner's alone: it names every file sent and where.
TEST(RunLogOpening, ANewLogIsItsOwnersAlone) {
  TempDir dir;
  const fs::path log = dir.path() / "respaldo.log";
  const mode_t umask_before = ::umask(0);
  RunLog(log, 1024).interrupted();
  // Begun anew after a rotation, too.
  write_file(log, std::string(2000, 'a'));
  RunLog(log, 1024).interrupted();
  ::umask(umask_before);
  struct stat status {};
  ASSERT_EQ(::stat(log.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}
#endif

#ifdef _WIN32
// A log is its owner's alone: its access list lets no broad group read it,
// nor anyone but the account, the Administrators and SYSTEM change it.
TEST(RunLogOpening, ANewLogIsItsOwnersAlone) {
  TempDir dir;
  const fs::path log = dir.path() / "respaldo.log";
  RunLog(log, 1024).interrupted();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(log.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(other_readers_of_access_list(dacl, log).who, "");
  ::LocalFree(descriptor);
  const HANDLE file = ::CreateFileW(log.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ownership_of(file, log, false).problem, "");
  ::CloseHandle(file);
}
#endif

// A log over the limit that cannot be renamed (here a folder holds the
// older log's name) does not keep the backup from running: it is written on,
// and says why it grew, as the error stream does.
TEST(RunLogRotation, ALogThatCannotBeRenamedIsWrittenOnWithAWarning) {
  TempDir dir;
  const fs::path log = dir.path() / "respaldo.log";
  const std::string before = std::string(2000, 'a') + "\n";
  write_file(log, before);
  write_file(dir.path() / "respaldo.log.1" / "in the way", "x");

#ifndef _WIN32
  ::testing::internal::CaptureStderr();
#endif
  RunLog(log, 1024).interrupted();
#ifndef _WIN32
  const std::string warning = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(warning.rfind("respaldo: warning: the log is larger than log_file_max_bytes (1024 bytes) but could not be "
                          "renamed, it is written on: cannot rename " + utf8(log) + " to " + utf8(log) + ".1: ", 0),
            0u)
      << warning;
#endif

  const std::string text = read_file(log);
  ASSERT_EQ(text.substr(0, before.size()), before);
  const std::string added = text.substr(before.size());
  const std::string problem = "the log is larger than log_file_max_bytes (1024 bytes) but could not be renamed, it is "
                              "written on: cannot rename ";
  const auto first_end = added.find('\n');
  ASSERT_NE(first_end, std::string::npos) << added;
  EXPECT_TRUE(std::regex_match(added.substr(0, first_end + 1), kStampedLine)) << added;
  EXPECT_NE(added.substr(0, first_end).find(problem), std::string::npos) << added;
  EXPECT_TRUE(std::regex_match(added.substr(first_end + 1), kStampedLine)) << added;
  EXPECT_TRUE(fs::is_directory(dir.path() / "respaldo.log.1"));
}

// A log that cannot be opened ends the run before anything is connected,
// with the setting and the cause named.
TEST(RunLogOpening, ALogThatCannotBeOpenedNamesTheSettingAndTheCause) {
  TempDir dir;
  fs::create_directory(dir.path() / "a folder");
  for (const fs::path& log : {dir.path() / "missing" / "respaldo.log", dir.path() / "a folder"}) {
    SCOPED_TRACE(utf8(log));
    try {
      RunLog opened(log, 1024);
      ADD_FAILURE() << "opened";
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()).rfind("log_file: cannot open " + utf8(log) + ": ", 0), 0u)
          << failure.what();
    }
  }
}

// The time with its offset from UTC: the local time read back less the offset
// must give the instant again, in winter and in summer.
TEST(LocalTimestamp, TheLocalTimeLessItsOffsetIsTheInstant) {
  using namespace std::chrono;
  for (const sys_seconds instant : std::vector<sys_seconds>{
           sys_days{year{2026} / December / 15} + hours{22} + minutes{1} + seconds{7},
           sys_days{year{2026} / July / 1} + hours{12}}) {
    const std::string stamp = local_timestamp(instant);
    SCOPED_TRACE(stamp);
    std::smatch parts;
    const std::regex format(R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d) ([+-])(\d\d)(\d\d))");
    ASSERT_TRUE(std::regex_match(stamp, parts, format));
    const auto number = [&](int i) { return std::stoi(parts[i].str()); };
    const sys_seconds local_as_utc = sys_days{year{number(1)} / number(2) / number(3)} + hours{number(4)} +
                                     minutes{number(5)} + seconds{number(6)};
    const minutes offset = (parts[7].str() == "-" ? -1 : 1) * (hours{number(8)} + minutes{number(9)});
    EXPECT_EQ(local_as_utc - offset, instant);
  }
}

#ifndef _WIN32
// In a zone with summer time, each instant gets the offset then in force.
TEST(LocalTimestamp, TheOffsetIsTheOneInForceAtThatInstant) {
  using namespace std::chrono;
  const char* previous = std::getenv("TZ");
  const std::optional<std::string> saved = previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  const std::string winter = local_timestamp(sys_days{year{2026} / December / 15} + hours{22} + minutes{1} + seconds{7});
  const std::string summer = local_timestamp(sys_days{year{2026} / July / 1} + hours{12});
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(winter, "2026-12-15 23:01:07 +0100");
  EXPECT_EQ(summer, "2026-07-01 14:00:00 +0200");
}
#endif

}  // namespace
}  // namespace respaldo
