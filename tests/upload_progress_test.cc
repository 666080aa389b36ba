// The text of the status line a person watching a run sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/status_line.h"
#include "transfer/upload_progress.h"

namespace respaldo {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

UploadStatus small_file(std::string name = "a.txt") {
  UploadStatus status;
  status.name = std::move(name);
  status.file_size = 10;
  status.run_bytes = 1536;
  status.run_bytes_per_second = 512;
  status.files_done = 3;
  return status;
}

// Half of a 2 GiB file sent at 10 MiB/s: 1024 MiB left, 102.4 s.
UploadStatus large_file(std::string name = "backup.tar") {
  UploadStatus status;
  status.name = std::move(name);
  status.file_size = 2 * kGiB;
  status.file_bytes = kGiB;
  status.file_bytes_per_second = 10.0 * kMiB;
  status.run_bytes = kGiB;
  status.run_bytes_per_second = 10.0 * kMiB;
  status.files_total = 1;
  return status;
}

TEST(UploadProgressText, SaysTheFileTheRunsBytesTheRateAndALargeFilesShare) {
  const struct {
    const char* what;
    std::uint64_t file_size;
    std::string text;
  } cases[] = {
      {"small file", 10, "Sending a.txt  3 files, 1.5 KiB sent, 512 B/s"},
      {"large file", 2 * UploadProgress::kLargeFile, "Sending a.txt  3 files, 1.5 KiB sent, 512 B/s, this file 0%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UploadStatus status = small_file();
    status.file_size = c.file_size;
    EXPECT_EQ(upload_progress_text(status, 200), c.text);
  }
  UploadStatus all_read = small_file("a");
  all_read.run_bytes = 40 * kMiB;
  all_read.run_bytes_per_second = 2.5 * kMiB;
  all_read.file_size = all_read.file_bytes = 32 * kMiB;
  EXPECT_EQ(upload_progress_text(all_read, 200), "Sending a  3 files, 40.0 MiB sent, 2.5 MiB/s, this file 100%");
}

// The files done, against all of them once the walk has seen them all; the
// time left of a large file, from its own recent rate, and of no other.
TEST(UploadProgressText, CountsTheFilesAndGivesALargeFileItsTimeLeft) {
  const auto with = [](UploadStatus status, auto change) {
    change(status);
    return status;
  };
  const struct {
    const char* what;
    UploadStatus status;
    std::string text;
  } cases[] = {
      {"walk still going", small_file(), "Sending a.txt  3 files, 1.5 KiB sent, 512 B/s"},
      {"one file done", with(small_file(), [](UploadStatus& s) { s.files_done = 1; }),
       "Sending a.txt  1 file, 1.5 KiB sent, 512 B/s"},
      {"all files seen", with(small_file(), [](UploadStatus& s) { s.files_done = 1234, s.files_total = 20000; }),
       "Sending a.txt  1,234/20,000 files, 1.5 KiB sent, 512 B/s"},
      {"rate not known yet", with(small_file(), [](UploadStatus& s) { s.run_bytes_per_second = 0; }),
       "Sending a.txt  3 files, 1.5 KiB sent"},
      {"small file: no time left", with(small_file(), [](UploadStatus& s) { s.file_bytes_per_second = kMiB; }),
       "Sending a.txt  3 files, 1.5 KiB sent, 512 B/s"},
      {"large file", large_file(),
       "Sending backup.tar  0/1 file, 1.0 GiB, 10.0 MiB/s, 50%, 1:43 left"},
      {"large file, its rate not known yet", with(large_file(), [](UploadStatus& s) { s.file_bytes_per_second = 0; }),
       "Sending backup.tar  0/1 file, 1.0 GiB sent, 10.0 MiB/s, this file 50%"},
      {"large file, hours left", with(large_file(), [](UploadStatus& s) { s.file_bytes_per_second = 100 * 1024; }),
       "Sending backup.tar  0/1 file, 1.0 GiB, 10.0 MiB/s, 50%, 2:54:46 left"},
      {"large file, all read", with(large_file(), [](UploadStatus& s) { s.file_bytes = s.file_size; }),
       "Sending backup.tar  0/1 file, 1.0 GiB sent, 10.0 MiB/s, this file 100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(upload_progress_text(c.status, 79), c.text);
  }
}

// However narrow the terminal, what shows of the numbers shows whole: the
// name gives up its start first, then the least telling parts go, the
// share of a large file last. Wide characters count two columns, combining
// marks none.
TEST(UploadProgressText, FitsTheWidthWithTheNumbersWhole) {
  // 15 wide characters and ".bin": 34 columns.
  const std::string cjk = "\u30d0\u30c3\u30af\u30a2\u30c3\u30d7\u7528\u306e\u5927\u304d\u306a\u30d5\u30a1\u30a4\u30eb.bin";
  // "résumé de la reunión.txt" with its accents as combining marks: 24 columns.
  const std::string combining = "re\u0301sume\u0301 de la reunio\u0301n.txt";
  const struct {
    const char* what;
    UploadStatus status;
    std::size_t columns;
    std::string text;
  } cases[] = {
      {"large file, 80 columns", large_file(), 79, "Sending backup.tar  0/1 file, 1.0 GiB, 10.0 MiB/s, 50%, 1:43 left"},
      {"large file, 50 columns", large_file(), 49, "Sending backup.tar  0/1 file, 50%, 1:43 left"},
      {"large file, 20 columns", large_file(), 19, "Sending \u2026p.tar  50%"},
      {"large file, 10 columns", large_file(), 9, "Sending"},
      {"small file, 80 columns", small_file(), 79, "Sending a.txt  3 files, 1.5 KiB sent, 512 B/s"},
      {"small file, 20 columns", small_file(), 19, "Sending a.txt"},
      {"wide name, 80 columns", large_file(cjk), 79,
       "Sending \u2026\u7528\u306e\u5927\u304d\u306a\u30d5\u30a1\u30a4\u30eb.bin  0/1 file, 1.0 GiB, "
       "10.0 MiB/s, 50%, 1:43 left"},
      {"wide name, 50 columns", large_file(cjk), 49,
       "Sending \u2026\u306a\u30d5\u30a1\u30a4\u30eb.bin  0/1 file, 50%, 1:43 left"},
      // An odd number of columns for the name: a wide character is never halved.
      {"wide name, 49 columns", large_file(cjk), 48,
       "Sending \u2026\u30d5\u30a1\u30a4\u30eb.bin  0/1 file, 50%, 1:43 left"},
      {"combining marks, 50 columns", small_file(combining), 49,
       "Sending \u2026a reunio\u0301n.txt  3 files, 1.5 KiB, 512 B/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = upload_progress_text(c.status, c.columns);
    EXPECT_EQ(text, c.text);
    EXPECT_LE(text_columns(text), c.columns) << text;
  }
}

// A long name gives up its start, never what is said about it, and the line
// never takes more columns than it has, whatever the characters.
TEST(UploadProgressText, ALongNameIsCutAtItsStartToTheWidth) {
  const std::string name = "carpet\u00e1/" + std::string(100, 'x') + "/\u00faltimo-archivo.sql";
  const struct {
    std::size_t columns;
    std::string end;
  } cases[] = {
      {50, "mo-archivo.sql  3 files, 1.5 KiB, 512 B/s"},
      {79, "/\u00faltimo-archivo.sql  3 files, 1.5 KiB sent, 512 B/s"},
      {119, "/\u00faltimo-archivo.sql  3 files, 1.5 KiB sent, 512 B/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    const std::string text = upload_progress_text(small_file(name), c.columns);
    EXPECT_EQ(text_columns(text), c.columns) << text;
    EXPECT_EQ(text.rfind("Sending \u2026", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(c.end)) << text;
  }
}

// While nothing is being sent, the line says what the run waits for.
TEST(UploadProgressText, AWaitSaysWhatTheServerIsDoing) {
  const struct {
    const char* what;
    UploadActivity activity;
    std::size_t columns;
    std::string text;
  } cases[] = {
      {"flush", UploadActivity::kFlushing, 79, "Waiting for the server to flush backup.tar  0/1 file, 1.0 GiB sent"},
      {"close", UploadActivity::kClosing, 79, "Waiting for the server to close backup.tar  0/1 file, 1.0 GiB sent"},
      {"rename", UploadActivity::kRenaming, 79, "Waiting for the server to rename backup.tar  0/1 file, 1.0 GiB sent"},
      {"other answers", UploadActivity::kWaiting, 79, "Waiting for the server: backup.tar  0/1 file, 1.0 GiB sent"},
      {"flush, 50 columns", UploadActivity::kFlushing, 49, "Flushing backup.tar  0/1 file, 1.0 GiB"},
      {"flush, 20 columns", UploadActivity::kFlushing, 19, "Flushing backup.tar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UploadStatus status = large_file();
    status.activity = c.activity;
    EXPECT_EQ(upload_progress_text(status, c.columns), c.text);
  }
}

// The rate follows the connection as it is now: after a minute at 1 MiB/s
// and ten seconds at 10 MiB/s it says 10, where the run's average says 2.4.
TEST(RecentRate, IsTheRateOfTheLastSecondsNotTheAverageSinceTheStart) {
  using namespace std::chrono_literals;
  const RecentRate::time_point start{};
  RecentRate rate;
  rate.sample(start, 0);
  EXPECT_EQ(rate.bytes_per_second(), 0);
  rate.sample(start + 500ms, kMiB / 2);
  EXPECT_EQ(rate.bytes_per_second(), 0) << "less than a second says nothing yet";
  std::uint64_t bytes = kMiB / 2;
  for (int quarter = 3; quarter <= 240; ++quarter) rate.sample(start + quarter * 250ms, bytes += kMiB / 4);
  EXPECT_DOUBLE_EQ(rate.bytes_per_second(), 1.0 * kMiB);
  for (int quarter = 241; quarter <= 280; ++quarter) rate.sample(start + quarter * 250ms, bytes += 10 * kMiB / 4);
  EXPECT_DOUBLE_EQ(rate.bytes_per_second(), 10.0 * kMiB);
  rate.clear();
  EXPECT_EQ(rate.bytes_per_second(), 0);
}

}  // namespace
}  // namespace respaldo
