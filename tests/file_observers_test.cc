// What the upload and the clean-up tell their observer (the log file's
// source): each file by its path below the local folder, with "/" on every
// system, its size, and for a failure its cause, which for a size that
// differs the console line leaves out. The upload's server is the recording
// in-memory one: a copy whose size differs on the server is what a real
// server will not make on demand.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "cleanup/delete_local_files.h"
#include "fs/local_walk.h"
#include "fs/path_text.h"
#include "support/fake_sftp.h"
#include "support/file_held_for_writing.h"
#include "support/temp_dir.h"
#include "transfer/upload_directory.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeSftp;
using testing::TempDir;
using testing::write_file;
using Lines = std::vector<std::string>;

// Writes down what it is told, one line per call.
class RecordingObserver : public UploadObserver, public CleanUpObserver {
 public:
  void file_sent(const std::string& relative, std::uint64_t size, const SentCheck& how) override {
    heard.push_back("sent " + relative + " " + std::to_string(size) +
                    (how.continued_from > 0 ? " from " + std::to_string(how.continued_from) : ""));
  }
  void file_failed(const std::string& relative, std::optional<std::uint64_t> size,
                   const std::string& reason) override {
    heard.push_back("failed " + relative + " " + (size ? std::to_string(*size) : "-") + ": " + reason);
  }
  void file_held_back(const std::string& relative, std::optional<std::uint64_t> size,
                      const std::string& reason) override {
    heard.push_back("held back " + relative + " " + (size ? std::to_string(*size) : "-") + ": " + reason);
  }
  void deletion_held_back(const std::string& relative, std::uint64_t size, const std::string& reason) override {
    heard.push_back("held back from deletion " + relative + " " + std::to_string(size) + ": " + reason);
  }
  void file_deleted(const std::string& relative, std::uint64_t size) override {
    heard.push_back("deleted " + relative + " " + std::to_string(size));
  }
  void file_kept(const std::string& relative) override { heard.push_back("kept " + relative); }
  void deletion_failed(const std::string& relative, std::optional<std::uint64_t> size,
                       const std::string& reason) override {
    heard.push_back("not deleted " + relative + " " + (size ? std::to_string(*size) : "-") + ": " + reason);
  }
  Lines heard;
};

Lines sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(FileObservers, EachOutcomeIsToldByItsPathSizeAndCauseAndTheCleanUpsToo) {
  TempDir dir;
  const fs::path local = dir.path() / "local";
  write_file(local / "a" / "dump.sql", "aaaa");
  write_file(local / "b" / "dump.sql", "bb");
  write_file(local / "b" / "short.txt", "12345");
  write_file(local / "busy.db", "version-1");
  write_file(local / "refused.txt", "r");
  write_file(local / "changes.txt", "before");
  write_file(local / "c" / "open.db", "dump");
  write_file(local / "d" / "fresh.log", "new");
  write_file(local / "e" / "done.txt", "e");
  // Left for a later run: one another program writes, one too young for min_age.
  testing::FileHeldForWriting job(local / "c" / "open.db");
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : fs::recursive_directory_iterator(local)) {
    if (entry.is_regular_file() && entry.path().filename() != "fresh.log") fs::last_write_time(entry, now - 1h);
  }
  FakeSftp sftp;
  sftp.add_directory("/srv");
  sftp.size_override = [](const std::string& path, std::uint64_t size) {
    return path.find("short.txt") != std::string::npos ? size - 1 : size;
  };
  sftp.during_upload = [&local](const std::string& path) {
    if (path.find("busy.db") == std::string::npos) return;
    // Same size, later modification time: the copy's size alone would pass.
    const auto before = fs::last_write_time(local / "busy.db");
    write_file(local / "busy.db", "version-2");
    fs::last_write_time(local / "busy.db", before + std::chrono::seconds(2));
  };
  sftp.failures.emplace("upload /srv/b/refused.txt.respaldo-part",
                        SftpFailure("open /srv/b/refused.txt: permission denied", 3));

  RecordingObserver observer;
  UploadOptions options;
  options.observer = &observer;
  options.min_age = 10min;
  MemoryConsole out;
  const LocalFolder folder{local_folder_path(local.string()), open_local_folder(local, "cannot open")};
  const VerifiedList uploaded = upload_directory(sftp, folder, "/srv/b/", out, options);

  // Told in the order of the console's lines, one for one.
  ASSERT_EQ(observer.heard.size(), out.lines.size());
  for (std::size_t i = 0; i < out.lines.size(); ++i) {
    EXPECT_EQ(observer.heard[i].rfind("sent ", 0) == 0, out.lines[i].rfind("\u2713 Subido: ", 0) == 0)
        << observer.heard[i] << " / " << out.lines[i];
    // A file left for a later run has a line of its own, never a failure's.
    EXPECT_EQ(observer.heard[i].rfind("held back ", 0) == 0, out.lines[i].rfind("\u21bb Aplazado ", 0) == 0)
        << observer.heard[i] << " / " << out.lines[i];
  }
  for (std::string& line : observer.heard) line = std::regex_replace(line, std::regex("modified [0-9]+ s"), "modified N s");
  EXPECT_EQ(sorted(observer.heard),
            sorted({"sent a/dump.sql 4", "sent b/dump.sql 2", "sent changes.txt 6", "sent e/done.txt 1",
                    "failed b/short.txt 5: size check: the server's copy has 4 bytes, the local file 5",
                    "failed busy.db 9: size check: the local file changed, or its name went to another file, while "
                    "it was sent",
                    "failed refused.txt 1: open /srv/b/refused.txt: permission denied",
                    "held back c/open.db -: another program has the file open for writing; left for a later run",
                    "held back d/fresh.log 3: modified N s ago, less than min_age (600 s); left for a later run"}));

  // A verified file changed before the clean-up stays, and is told as kept;
  // one opened for writing since is left for a later run; a folder that stays
  // not empty is told with its cause, but the folders of the files left for a
  // later run stay without a word.
  write_file(local / "changes.txt", "after, longer");
  testing::FileHeldForWriting next_job(local / "a" / "dump.sql");
  observer.heard.clear();
  out.lines.clear();
  delete_local_files(folder, uploaded, out, {}, &observer, {"c/open.db", "d/fresh.log"});
  Lines heard = observer.heard;
  const auto not_deleted = std::partition(heard.begin(), heard.end(), [](const std::string& line) {
    return line.rfind("not deleted ", 0) != 0;
  });
  EXPECT_EQ(sorted(Lines(heard.begin(), not_deleted)),
            sorted({"held back from deletion a/dump.sql 4: another program has the file open for writing; left for "
                    "a later run",
                    "deleted b/dump.sql 2", "deleted e/done.txt 1", "kept changes.txt"}));
  ASSERT_EQ(Lines(not_deleted, heard.end()).size(), 1u);
  EXPECT_EQ(not_deleted->rfind("not deleted b -: ", 0), 0u) << *not_deleted;
  // The system's own words for a folder that is not empty differ.
  for (std::string& line : out.lines) {
    if (line.rfind("\u2717 Error borrando b: cannot remove the folder: ", 0) == 0) line = "\u2717 Error borrando b";
  }
  EXPECT_EQ(sorted(out.lines),
            sorted({"\u21bb Aplazado dump.sql: another program has the file open for writing; left for a later run",
                    "\u2717 Error borrando b", "", "\u2713 Archivos eliminados: 2", "\u2717 Errores: 1"}));
  EXPECT_TRUE(fs::exists(local / "changes.txt"));
  EXPECT_TRUE(fs::exists(local / "a" / "dump.sql"));
  EXPECT_TRUE(fs::exists(local / "c" / "open.db"));
  EXPECT_TRUE(fs::exists(local / "d" / "fresh.log"));
  EXPECT_FALSE(fs::exists(local / "e"));
}

}  // namespace
}  // namespace respaldo
