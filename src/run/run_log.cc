/*
 * Writes the log of one run, each line stamped with the local time and the run's id. The
 * constructor opens the file before any line can go out; run_started and the event methods follow,
 * and run_ended adds the totals and the exit status. Events are counted before their line is
 * written, so the totals hold even when lines were lost. Lines go out through write, which keeps a
 * failing log from ending the run and marks the gap once writing works again.
 */
#include "run/run_log.h"

#include <cstdio>
#include <random>
#include <system_error>
#include <utility>

#include "base/failure.h"
#include "base/local_time.h"
#include "base/printable.h"
#include "base/process.h"
#include "fs/path_text.h"

namespace fs = std::filesystem;

namespace respaldo {
namespace {

// An unknown size gives nothing, a known one a text with its own leading space, such as " (1
// byte)" or " (2048 bytes)". file_sent relies on the bracket being the last character.
std::string size_text(std::optional<std::uint64_t> size) {
  if (!size) return "";
  return " (" + std::to_string(*size) + (*size == 1 ? " byte)" : " bytes)");
}

// "0.3 s", "12.0 s"; from a minute on "4 min 05 s", from an hour on
// "2 h 03 min 05 s".
std::string duration_text(std::chrono::duration<double> duration) {
  char text[64];
  if (duration < std::chrono::minutes(1)) {
    std::snprintf(text, sizeof text, "%.1f s", duration.count());
    return text;
  }
  // Fractions are cut off, not rounded: 245.9 s becomes 245, shown as 4 min 05 s. For 7385 s the
  // hours are 7385 / 3600 = 2, the minutes 123 % 60 = 3 and the seconds 5.
  const long long whole = static_cast<long long>(duration.count());
  if (whole < 3600) {
    std::snprintf(text, sizeof text, "%lld min %02lld s", whole / 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld h %02lld min %02lld s", whole / 3600, whole / 60 % 60, whole % 60);
  }
  return text;
}

}  // namespace

std::string new_run_id() {
  std::random_device random;
  char text[16];
  // Zero-padded to eight hex digits, so 0x2a gives "0000002a". The id is random and compared with
  // no earlier one, so it is not certain to be unique.
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(random()) & 0xffffffffu);
  return text;
}

RunLog::RunLog(const fs::path& file, std::uint64_t max_bytes, std::string run_id) : run_id_(std::move(run_id)) {
  // A log over the limit goes to FILE.1, so that one older log is kept and
  // the disk never holds much more than twice the limit. One that cannot be
  // renamed grows on: a backup does not stay undone for a log too large (a
  // viewer on Windows may hold it without letting it be renamed), and the
  // next run tries again.
  fs::path older = file;
  older += ".1";
  std::string not_rotated;
  try {
    file_.emplace(AppendFile::opened_rotating(file, max_bytes, older, not_rotated));
  } catch (const Failure& failure) {
    throw Failure(std::string("log_file: ") + failure.what());
  }
  // The file is open here either way; a text in not_rotated means only that the rename failed.
  // write needs file_, so the problem can be logged only after the emplace above.
  if (!not_rotated.empty()) {
    const std::string problem = "the log is larger than log_file_max_bytes (" + std::to_string(max_bytes) +
                                " bytes) but could not be renamed, it is written on: " + printable(not_rotated);
    write_to_error_stream("respaldo: warning: " + problem);
    write(problem);
  }
}

void RunLog::run_started(const std::string& version, const fs::path& settings_file, const SftpConfig& config) {
  // Kept for run_ended, which is given only the exit status and could not tell from it how this
  // setting stands.
  status_hides_failures_ = config.FAILED_FILES_EXIT_STATUS == 0;
  write("start " + version + ", settings " + printable(utf8(settings_file)) + ", " + printable(config.SFTP_USER) +
        "@" + printable(config.SFTP_HOST) + ":" + std::to_string(config.SFTP_PORT) + ", " +
        printable(config.LOCAL_FOLDER) + " \u2192 " + printable(config.REMOTE_FOLDER));
}

namespace {

// How the copy was found to be the file's, after its size.
std::string check_text(const SentCheck& how) {
  std::string text;
  switch (how.check) {
    case CopyCheck::kSize: text = "its size checked"; break;
    case CopyCheck::kEmpty: text = "empty, nothing to check beyond its size"; break;
    case CopyCheck::kServerDigest: text = "its content checked by the server's SHA-256 of each MiB"; break;
    case CopyCheck::kReadBack: text = "its content checked by reading it back"; break;
  }
  if (how.size_of_open_file) text += "; the server would not LSTAT its name, the open file's size vouched";
  if (how.sent_again_in_one_session) {
    text += "; the server refused it written in ranges through several sessions, so it went again through one";
  }
  return text;
}

}  // namespace

void RunLog::file_sent(const std::string& relative, std::uint64_t size, const SentCheck& how) {
  ++files_sent_;
  bytes_sent_ += size;
  std::string sizes = size_text(size);
  // The insertion goes just before the closing bracket: " (2048 bytes)" becomes " (2048 bytes,
  // continued from 1024 bytes)".
  if (how.continued_from > 0) {
    // What the cut run left on the server was read back and kept.
    sizes.insert(sizes.size() - 1, ", continued from " + std::to_string(how.continued_from) +
                                       (how.continued_from == 1 ? " byte" : " bytes"));
  }
  write("sent " + printable(relative) + sizes + ", " + check_text(how));
}

void RunLog::file_held_back(const std::string& relative, std::optional<std::uint64_t> size,
                            const std::string& reason) {
  ++files_held_back_;
  write("held back " + printable(relative) + size_text(size) + ": " + printable(reason));
}

void RunLog::deletion_held_back(const std::string& relative, std::uint64_t size, const std::string& reason) {
  // Shares its counter with file_held_back, so "held back" in the last line covers both files not
  // sent yet and sent files whose deletion waits.
  ++files_held_back_;
  write("held back " + printable(relative) + size_text(size) + ", sent but not deleted: " + printable(reason));
}

void RunLog::file_failed(const std::string& relative, std::optional<std::uint64_t> size, const std::string& reason) {
  ++files_failed_;
  write("not sent " + printable(relative) + size_text(size) + ": " + printable(reason));
}

void RunLog::file_deleted(const std::string& relative, std::uint64_t size) {
  ++files_deleted_;
  write("deleted " + printable(relative) + size_text(size));
}

void RunLog::file_kept(const std::string& relative) {
  // No counter goes with this, so the totals of the last line do not show that the file stayed.
  write("kept " + printable(relative) + ": changed since it was sent; left for a later run");
}

void RunLog::deletion_failed(const std::string& relative, std::optional<std::uint64_t> size,
                             const std::string& reason) {
  ++deletions_failed_;
  write("not deleted " + printable(relative) + size_text(size) + ": " + printable(reason));
}

void RunLog::local_folder_missing(const std::string& folder) {
  write("the local folder " + printable(folder) + " is not there: nothing sent");
}

void RunLog::resume_off(const std::string& why) { write("resume off for this run: " + printable(why)); }

void RunLog::trial_removed(const std::string& text) { write(printable(text)); }

void RunLog::connection(int number, const std::string& what) {
  write("connection " + std::to_string(number) + " " + printable(what));
}

void RunLog::run_failed(const std::string& description) { write("run ended by a failure: " + printable(description)); }

void RunLog::interrupted() { write("interrupted"); }

void RunLog::notified(const std::string& outcome) { write(printable(outcome)); }

void RunLog::run_ended(int exit_status) {
  // The steady clock keeps a change of the system's time during the run out of the duration. With
  // nothing sent the size still appears, as "0 sent (0 bytes)".
  std::string line = "end: exit status " + std::to_string(exit_status) + " after " +
                     duration_text(std::chrono::steady_clock::now() - started_) + "; files: " +
                     std::to_string(files_sent_) + " sent" + size_text(bytes_sent_) + ", " +
                     std::to_string(files_failed_) + " not sent, " + std::to_string(files_held_back_) +
                     " held back, " + std::to_string(files_deleted_) + " deleted, " +
                     std::to_string(deletions_failed_) + " not deleted";
  // Only a run that reached its end exits 0; with the setting at 0 it does so
  // whatever failed, which the morning's reader of the log should know.
  if (exit_status == 0 && status_hides_failures_) {
    // The note depends on the setting and the status, not on the failure counts, so a run without
    // failures carries it too.
    line += " (failed_files_exit_status = 0: a scheduler that looks only at the exit status does not see failed "
            "files)";
  }
  write(line);
}

void RunLog::write(const std::string& text) {
  const std::string stamp = local_timestamp(std::chrono::system_clock::now());
  try {
    if (lines_lost_ > 0) {
      // After three lost lines, the next one that can be written is preceded by "3 lines missing
      // here" and the first reason, so the note stands where the gap is.
      file_->write(stamp + " [" + run_id_ + "] " + std::to_string(lines_lost_) +
                   (lines_lost_ == 1 ? " line" : " lines") + " missing here, not written: " + printable(first_loss_) +
                   "\n");
      // Cleared only once the note is written: if that write throws, the count stays and grows by
      // one for the present line. If the note succeeds and the line below fails, a new gap starts
      // at 1 with its own reason.
      lines_lost_ = 0;
    }
    file_->write(stamp + " [" + run_id_ + "] " + text + "\n");
  } catch (const std::exception& failure) {
    // The count before the increment is tested, so the reason kept is that of the first line lost
    // in this gap.
    if (lines_lost_++ == 0) first_loss_ = failure.what();
    if (!warned_) {
      // Not set back when writing works again, so a log that keeps failing gives one warning on
      // the error stream, not one for each line.
      warned_ = true;
      write_to_error_stream("respaldo: warning: " + printable(failure.what()) +
                            "; the run goes on, its log is incomplete");
    }
  }
}

}  // namespace respaldo
