// The log file: a record of each run that a person can read the next morning,
// kept beside the console's lines, which name files by their name alone and
// carry no time. Each run appends a start line, a line per file sent, failed,
// deleted or kept, a line for what ended it early, and an end line with the
// counts and the exit status. Every line starts with the local date and time
// and its offset from UTC, and is written in one write as it happens: a run
// killed mid-way leaves its lines up to that moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "fs/append_file.h"
#include "run/config.h"
#include "run/run_observer.h"

namespace respaldo {

// A short id for one run, new at each start (8 hexadecimal digits): it tells
// apart the lines of runs that share a log, and names the run in a notice.
std::string new_run_id();

class RunLog : public RunObserver {
 public:
  // Opens the log `file` for appending, after renaming it to FILE.1 (in place
  // of an older one) when it is larger than `max_bytes`; a log that cannot be
  // renamed is written on, with a warning on the error stream and in the log.
  // Every line carries `run_id` after its time, in brackets. Throws Failure
  // "log_file: cannot open ...": a log that cannot be opened is a settings
  // problem, found before anything is connected.
  RunLog(const std::filesystem::path& file, std::uint64_t max_bytes, std::string run_id = new_run_id());

  // What the run is: the program's version, the settings file, the server and
  // the two folders. No other setting, and never the password.
  void run_started(const std::string& version, const std::filesystem::path& settings_file,
                   const SftpConfig& config);

  void file_sent(const std::string& relative, std::uint64_t size, const SentCheck& how) override;
  void file_failed(const std::string& relative, std::optional<std::uint64_t> size,
                   const std::string& reason) override;
  void file_held_back(const std::string& relative, std::optional<std::uint64_t> size,
                      const std::string& reason) override;
  void file_deleted(const std::string& relative, std::uint64_t size) override;
  void file_kept(const std::string& relative) override;
  void deletion_failed(const std::string& relative, std::optional<std::uint64_t> size,
                       const std::string& reason) override;
  void deletion_held_back(const std::string& relative, std::uint64_t size, const std::string& reason) override;

  void local_folder_missing(const std::string& folder) override;
  // Why a large copy cut off in this run would start over in the next.
  void resume_off(const std::string& why) override;
  // "removed the trial folder ... that an earlier check or run left ...".
  void trial_removed(const std::string& text) override;
  // A run that lost its connection names each of them, by its number (1 for
  // the first): "opened", "closed", or why it was lost and what the run does
  // about that, as the error stream says it.
  void connection(int number, const std::string& what) override;
  // A failure that ends the run, as the error stream says it.
  void run_failed(const std::string& description);
  void interrupted();
  // What became of notify_command, as notify_command_outcome says it.
  void notified(const std::string& outcome);
  // The last line: the counts, the time since the start and `exit_status`;
  // with failed_files_exit_status = 0 (as run_started was told), a status 0
  // says that a scheduler does not see failed files in it.
  void run_ended(int exit_status);

 private:
  // Writes the timestamp, `text` and a line end. A write that fails warns
  // once on the error stream and the run goes on: the backup matters more
  // than its record. The next line that can be written again is preceded by
  // one that says how many are missing.
  void write(const std::string& text);

  std::optional<AppendFile> file_;  // always there once constructed
  std::string run_id_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  bool status_hides_failures_ = false;  // failed_files_exit_status = 0
  std::uint64_t files_sent_ = 0;
  std::uint64_t bytes_sent_ = 0;
  std::uint64_t files_failed_ = 0;
  std::uint64_t files_held_back_ = 0;
  std::uint64_t files_deleted_ = 0;
  std::uint64_t deletions_failed_ = 0;
  std::uint64_t lines_lost_ = 0;
  std::string first_loss_;  // the cause of the first line lost since the last written
  bool warned_ = false;
};

}  // namespace respaldo
