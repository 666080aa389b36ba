#include "run/setup_check.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/interrupt.h"
#include "base/printable.h"
#include "fs/append_file.h"
#include "fs/file_reader.h"
#include "fs/folder_lock.h"
#include "fs/local_walk.h"
#include "fs/path_text.h"
#include "run/backup_run.h"
#include "run/command_text.h"
#include "sftp/sftp_client.h"
#include "ssh/libssh2_connection.h"
#include "ssh/sftp_over_ssh.h"
#include "transfer/admission.h"
#include "transfer/copy_replacement.h"
#include "transfer/name_probe.h"
#include "transfer/remote_directory.h"
#include "transfer/remote_path.h"
#include "transfer/resume_records.h"
#include "transfer/trial_leftovers.h"
#include "transfer/upload_directory.h"

namespace respaldo {
namespace {

std::string offered(bool yes) { return yes ? "offered" : "not offered"; }

std::string plural(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Files named among those a run could not read, at most: a tree of thousands
// of them (a folder copied from another account) gets a count for the rest
// rather than a screen it scrolls past.
constexpr std::uint64_t kUnreadableNamedAtMost = 20;

// The report's lines, and the problems among them.
class Report {
 public:
  explicit Report(Console& out) : out_(out) {}

  void fact(const std::string& line) { out_.line(line); }

  // A line about something that keeps a run from doing its whole job;
  // `ends_a_run`: a run would end on it before it sends anything.
  void problem(const std::string& line, bool ends_a_run) {
    out_.line(line);
    ++result_.problems;
    if (ends_a_run) result_.run_would_start = false;
  }

  const SetupCheckResult& result() const { return result_; }

 private:
  Console& out_;
  SetupCheckResult result_;
};

// Trials that an earlier check or run left in `folder` (killed while one
// stood), each removed once it is older than an hour and named on a line. A
// folder that cannot be listed is left as it is: the check goes on.
void report_leftovers(SftpSession& sftp, const std::string& folder, Report& report) {
  std::vector<RemovedTrial> removed;
  try {
    removed = remove_old_trials(sftp, folder, std::chrono::system_clock::now());
  } catch (const SftpFailure&) {
    return;
  }
  for (const RemovedTrial& trial : removed) report.fact("Leftovers: removed " + printable(removed_trial_text(trial)));
}

// Whether a file can be made in the remote folder: a run makes each copy as a
// new file there, and a folder that takes none (read-only, a full quota that
// refuses even an empty file) would fail every file. The file is the check's
// own, made exclusively under a name no user's file has, empty, and removed
// at once, even when the user interrupts meanwhile.
void report_remote_writable(Libssh2Connection& ssh, SftpSession& sftp, const std::string& remote_folder,
                            Report& report) {
  const std::string probe = remote_join_names(remote_folder, {probe_file_name()});
  {
    const Libssh2Connection::InterruptionHeld held(ssh);
    try {
      sftp.create_file(probe);
    } catch (const SftpFailure& refused) {
      report.problem("Remote folder: " + printable(remote_folder) + " takes no new files (" +
                         printable(refused.what()) + "); a run would send nothing",
                     false);
      return;
    } catch (const Failure&) {
      // Given up while it was made, if it was: the name is said, for the user.
      report.fact("Remote folder: the check may have left its empty file " + printable(probe) + "; delete it by hand");
      throw;
    }
    try {
      sftp.remove(probe);
    } catch (const Failure& failure) {
      report.fact("Remote folder: the check could not remove its empty file " + printable(probe) + " (" +
                  printable(failure.what()) + "); delete it by hand");
    }
  }
  throw_if_interrupted();
}

// Whether a run could make the missing remote folder: it makes every missing
// level below the nearest folder above that stands, so that folder must be a
// folder and take a new folder, as one of the check's own, made and removed
// again, shows. True when it could.
bool report_creatable(Libssh2Connection& ssh, SftpSession& sftp, const std::string& remote_folder, Report& report) {
  const std::string cannot =
      "Remote folder: " + printable(remote_folder) + " does not exist, and a run could not create it: ";
  std::string above = remote_parent(remote_folder);
  // One question a level, up to "/" or the session's own folder.
  const std::size_t levels = remote_components(remote_folder).size() + 1;
  for (std::size_t level = 0; level < levels; ++level) {
    throw_if_interrupted();
    RemoteAttributes found;
    try {
      // A run takes "/" as present without asking.
      found = above == "/" ? RemoteAttributes{std::nullopt, RemoteType::kFolder} : sftp.stat(above);
    } catch (const SftpFailure& failure) {
      const std::string higher = remote_parent(above);
      if (failure.status() == kSftpNoSuchFile && higher != above) {
        above = higher;
        continue;
      }
      report.problem(cannot + printable(failure.what()), true);
      return false;
    }
    try {
      throw_unless_folder(found, above);
    } catch (const Failure& failure) {
      report.problem(cannot + printable(failure.what()), true);
      return false;
    }
    report_leftovers(sftp, above, report);
    const std::string probe = remote_join_names(above, {probe_folder_name()});
    {
      const Libssh2Connection::InterruptionHeld held(ssh);
      try {
        sftp.mkdir(probe);
      } catch (const SftpFailure& refused) {
        report.problem(cannot + "no folder can be made in " + printable(above) + " (" + printable(refused.what()) +
                           ")",
                       true);
        return false;
      } catch (const Failure&) {
        report.fact("Remote folder: the check may have left its empty folder " + printable(probe) +
                    "; delete it by hand");
        throw;
      }
      try {
        sftp.rmdir(probe);
      } catch (const Failure& failure) {
        report.fact("Remote folder: the check could not remove its empty folder " + printable(probe) + " (" +
                    printable(failure.what()) + "); delete it by hand");
      }
    }
    throw_if_interrupted();
    return true;
  }
  report.problem(cannot + "no folder above it was found", true);
  return false;
}

// Whether the remote folder is there, and takes what a run sends. A run
// creates it (and the folders above it) when the server reports it missing;
// anything else the server answers ends a run. True when the folder is there.
bool report_remote_folder(Libssh2Connection& ssh, SftpSession& sftp, const std::string& remote_folder,
                          Report& report) {
  const std::string name = printable(remote_folder);
  std::optional<RemoteAttributes> found;
  try {
    found = sftp.stat(remote_folder);
  } catch (const SftpFailure& failure) {
    if (failure.status() != kSftpNoSuchFile) {
      report.problem("Remote folder: " + printable(failure.what()), true);
      return false;
    }
  }
  try {
    if (found) {
      // A run could send nothing into it.
      throw_unless_folder(*found, remote_folder);
    } else {
      // A path that ends in "/" names no file: a file at the name shows only
      // when asked without it.
      const std::string plain = remote_normal_form(remote_folder);
      if (plain != remote_folder) {
        std::optional<RemoteAttributes> at_plain;
        try {
          at_plain = sftp.stat(plain);
        } catch (const SftpFailure&) {
        }
        if (at_plain) throw_unless_folder(*at_plain, remote_folder);
      }
    }
  } catch (const Failure& failure) {
    report.problem("Remote folder: " + printable(failure.what()), true);
    return false;
  }
  if (!found) {
    if (report_creatable(ssh, sftp, remote_folder, report)) {
      report.fact("Remote folder: " + name + " does not exist; a run would create it");
    }
    return false;
  }
  report.fact("Remote folder: " + name + " exists");
  report_leftovers(sftp, remote_folder, report);
  report_remote_writable(ssh, sftp, remote_folder, report);
  return true;
}

// How a run would put each checked copy in place, as a folder of the check's
// own, made, renamed and removed in the remote folder, shows.
void report_replacement(Libssh2Connection& ssh, SftpSession& sftp, const std::string& remote_folder,
                        Report& report) {
  const ReplacementProbe probe = [&] {
    // Its folder is removed again, even when the user interrupts meanwhile.
    const Libssh2Connection::InterruptionHeld held(ssh);
    return probe_replacement(sftp, remote_folder);
  }();
  throw_if_interrupted();
  if (!probe.made) {
    report.fact("Copies: cannot make a folder in the remote folder (" + printable(probe.refusal) + ")");
  } else if (!probe.renames) {
    report.fact("Copies: written in place; the server renames nothing (" + printable(probe.refusal) +
                "), so a run cut off while it writes a copy leaves that copy broken");
  } else if (probe.way == ReplaceWay::kPosixRename) {
    report.fact("Copies: written under a temporary name, then put in place in one step (posix-rename@openssh.com)");
  } else {
    report.fact("Copies: written under a temporary name; the previous copy is renamed aside until the new one is in "
                "place, then removed");
  }
}

// Whether a run can tell that another program writes a file: for how many of
// the files present it can, and for those it cannot, why and what guards them
// instead.
class WriterCheckReport {
 public:
  void add(const std::string& writers_unseen) {
    ++files_;
    if (!writers_unseen.empty()) ++unseen_[writers_unseen];
  }

  void report(const SftpConfig& config, Report& report) const {
    if (files_ == 0) return;
    if (unseen_.empty()) {
      report.fact("Writers: whether another program has a file open for writing can be told for " +
                  std::string(files_ == 1 ? "the file" : "each of the " + std::to_string(files_) + " files"));
      return;
    }
    std::string rule;
    if (config.MIN_AGE_WRITERS_UNSEEN_SECONDS == 0) {
      rule = "min_age = 0: a run sends them even while a program writes them";
    } else if (config.MIN_AGE_WRITERS_UNSEEN_SECONDS > config.MIN_AGE_SECONDS) {
      rule = "a run sends each only once it is " + std::to_string(config.MIN_AGE_WRITERS_UNSEEN_SECONDS) +
             " s old (min_age is not set)";
    } else {
      rule = "min_age (" + std::to_string(config.MIN_AGE_SECONDS) + " s) is their only guard";
    }
    for (const auto& [why, count] : unseen_) {
      report.fact("Writers: for " + std::to_string(count) + " of " + plural(files_, "file", "files") +
                  " it cannot be told whether another program has " + (count == 1 ? "it" : "them") +
                  " open for writing (" + printable(why) + "); " + rule);
    }
  }

 private:
  std::uint64_t files_ = 0;
  std::map<std::string, std::uint64_t> unseen_;
};

// What a run would send, found by the walk a run makes and judged by its rule
// (admit_file), each file opened for
// reading as a run opens it, without reading a byte. Files a run would refuse
// by their names, or leave for a later run (modified too recently, or open
// for writing by another program) get a line each, as a run reports them too
// and goes on; so do the folders a run could not list and the files it could
// not open, which it would leave behind, and which are problems.
void report_local_folder(const SftpConfig& config, Report& report) {
  const std::string& local_folder = config.LOCAL_FOLDER;
  WriterCheckReport writers;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t unreadable = 0;
  const std::filesystem::path path = local_folder_path(local_folder);
  LocalWalk walk(path);
  bool walked = false;
  while (auto entry = walk.next()) {
    walked = true;
    throw_if_interrupted();
    const std::string name = printable(utf8(entry->relative));
    if (entry->failure) {
      // The local folder itself, when it could not be listed, has no relative name.
      report.problem("Not reachable: " + (entry->relative.empty() ? printable(local_folder) : name) + ": " +
                         printable(*entry->failure),
                     false);
      continue;
    }
    if (entry->type == LocalEntryType::kFolder || is_folder_lock_file(entry->relative)) continue;
    const Admission admission =
        admit_file(*entry,
                   AdmissionRule{std::chrono::seconds(config.MIN_AGE_SECONDS),
                                 std::chrono::seconds(config.MIN_AGE_WRITERS_UNSEEN_SECONDS)},
                   std::filesystem::file_time_type::clock::now());
    if (admission.writers_unseen) writers.add(*admission.writers_unseen);
    switch (admission.verdict) {
      case Admission::Verdict::kNotAFile:
        continue;  // not a regular file, or gone since it was listed
      case Admission::Verdict::kGoes:
        ++files;
        bytes += admission.stamp->size;
        continue;
      case Admission::Verdict::kHeldBack:
        report.fact("Would be held back: " + name + ": " + printable(admission.why));
        continue;
      case Admission::Verdict::kNotOpened:
        if (++unreadable <= kUnreadableNamedAtMost) {
          report.problem("Not readable: " + name + ": " + printable(admission.why), false);
        }
        continue;
      case Admission::Verdict::kRefused:
      case Admission::Verdict::kNotLookedAt:
        report.fact("Would not be sent: " + name + ": " + printable(admission.why));
        continue;
    }
  }
  if (unreadable > kUnreadableNamedAtMost) {
    report.problem("Not readable: " + plural(unreadable - kUnreadableNamedAtMost, "more file", "more files") +
                       " besides those named above",
                   false);
  }
  const std::string folder = printable(local_folder);
  if (!walked && !walk.folder()) {
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::status(path, error))) {
      report.problem("Local folder: " + folder + " is not a folder; a run would send nothing", false);
    } else {
      report.problem("Local folder: " + folder + " does not exist; a run would send nothing", false);
    }
    return;
  }
  report.fact("Local folder: " + folder + ": a run would send " + plural(files, "file", "files") + ", " +
              plural(bytes, "byte", "bytes"));
  writers.report(config, report);
  if (!walk.folder()) return;  // it could not be listed, nor locked either
  // Tried for a moment only: held through the walk, it would turn a run that
  // starts meanwhile away.
  try {
    throw_if_folder_locked(local_folder);
  } catch (const Failure& failure) {
    report.problem("Lock: " + printable(failure.what()) + "; a run started now would end at once", true);
  }
}

// Whether a run could append to its log: a run that cannot open it ends
// before it connects. An existing log is opened for appending, which changes
// nothing in it; one not there yet is made and removed again. A log that
// could not even be looked at is taken as there, so that the check never
// removes a file it did not make.
void report_log_file(const std::string& log_file, Report& report) {
  if (log_file.empty()) return;
  const std::filesystem::path path = path_from_utf8(log_file);
  std::error_code error;
  const bool there = std::filesystem::exists(path, error) || error;
  try {
    AppendFile{path};
  } catch (const Failure& failure) {
    report.problem("Log file: " + printable(failure.what()) + "; a run would not start", true);
    return;
  }
  if (there) {
    report.fact("Log file: " + printable(log_file) + " (a run appends to it)");
    return;
  }
  std::filesystem::remove(path, error);
  report.fact("Log file: " + printable(log_file) + " does not exist yet; a run would create it");
}

// Whether a large copy that a run leaves cut off goes on where it stopped in
// the next run: only where the flushes on the way are confirmed, which takes
// the server's fsync, and with a folder for the records.
void report_resume(const SftpConfig& config, bool server_flushes, Report& report) {
  const ResumeStateFolder state = resume_state_folder(config);
  if (state.folder.empty()) {
    report.fact("Cut copies: started over in the next run (" + printable(state.why_none) + ")");
  } else if (!config.FSYNC || !server_flushes) {
    report.fact(std::string("Cut copies: started over in the next run (") +
                (config.FSYNC ? "the server offers no fsync@openssh.com" : "fsync = false") +
                ", so no length of a copy is ever confirmed on its disk)");
  } else {
    report.fact("Cut copies: a large copy cut off goes on in the next run where the server confirmed it, once "
                "it reads back as the file's beginning; records in " + printable(utf8(state.folder)));
  }
}

// How many sessions a run would open, and what the link's round trip makes of
// each: a session carries at most one channel window per round trip.
void report_sessions(const SftpConfig& config, const OpenedSessions& opened, Report& report) {
  const std::string granted = std::to_string(opened.granted);
  const bool automatic = config.SESSIONS == kSessionsAuto;
  if (automatic) {
    report.fact("SFTP sessions: \"auto\": " + std::to_string(kAutoSessionsAtStart) + " to start, up to " +
                std::to_string(kAutoSessionsAtMost) +
                " while the copies of large files are bound by the server's windows; the server granted " + granted +
                " of " + std::to_string(kAutoSessionsAtMost));
  } else {
    report.fact("SFTP sessions: " + granted + " of " + std::to_string(config.SESSIONS) + " granted by the server");
  }
  if (!opened.round_trip) return;
  const double ms = std::chrono::duration<double, std::milli>(*opened.round_trip).count();
  std::ostringstream text;
  text << "Round trip: " << std::fixed << std::setprecision(ms < 10 ? 1 : 0) << ms << " ms at the opening";
  if (opened.window > 0) {
    const double mib = static_cast<double>(opened.window) / (1024 * 1024);
    const double per_second = mib / std::max(ms / 1000, 1e-6);
    text << "; a session carries one window of " << std::setprecision(mib < 10 ? 1 : 0) << mib
         << " MiB a round trip at most, " << std::setprecision(0) << per_second << " MiB/s";
    if (automatic) {
      text << ", and more sessions open while those writing large copies carry half that or more";
    }
  }
  report.fact(text.str());
}

// A server that refused a copy in ranges in an earlier run gets each copy
// through one session, as the runs noted in the state folder.
void report_ranges_refused(const SftpConfig& config, Report& report) {
  const ResumeStateFolder state = resume_state_folder(config);
  if (state.folder.empty()) return;  // report_resume says why
  try {
    const ResumeRecords records(state.folder, state_server_name(config));
    if (!records.knows(ResumeRecords::ServerFact::kRangesRefused)) return;
    report.fact("Large copies: each through one session, as the server refused one written in ranges through "
                "several sessions in an earlier run; removing " +
                printable(utf8(records.fact_file(ResumeRecords::ServerFact::kRangesRefused))) +
                " lets runs try ranges again");
  } catch (const Failure&) {
    // A folder another account made since it was looked at: report_resume
    // tells what is wrong with it.
  }
}

// How often a run would open a connection that failed once open again.
void report_reconnects(int retries, Report& report) {
  if (retries <= 0) {
    report.fact("Reconnects: none (retries = 0): a connection that fails once open ends the run");
    return;
  }
  const std::string first = wait_text(wait_before_reconnecting(1));
  const std::string how_often =
      retries == 1 ? "once (after " + first + ")"
                   : "up to " + plural(static_cast<std::uint64_t>(retries), "time", "times") + " (after " + first +
                         ", then " + wait_text(wait_before_reconnecting(2)) + ")";
  report.fact("Reconnects: a connection that fails once open is opened again " + how_often +
              ", and the run goes on with the files not yet verified");
}

// What a scheduler that looks only at the exit status learns of a night with
// failed files, and who else is told.
void report_failures_seen(const SftpConfig& config, Report& report) {
  if (config.FAILED_FILES_EXIT_STATUS == 0) {
    report.fact("Exit status: failed_files_exit_status = 0: a run whose files failed exits 0, as a complete one "
                "does, so a scheduler that looks only at the exit status will not see failed files (3 makes them "
                "show)");
  } else {
    report.fact("Exit status: a run whose files failed exits " + std::to_string(config.FAILED_FILES_EXIT_STATUS) +
                " (failed_files_exit_status)");
  }
  if (!config.NOTIFY_COMMAND.empty()) {
    report.fact("Notice: " + named_command("notify_command", config.NOTIFY_COMMAND) +
                " runs at the end of a run that had a failure (not now)");
  }
}

std::string problems_above(std::size_t count) {
  return plural(count, "problem", "problems") + " above.";
}

}  // namespace

// How a run would check each copy before it counts as the file's.
void report_verification(VerifyMode verify, bool server_digests, Report& report) {
  const std::string by_digests = "its content, by the server's SHA-256 of each MiB (check-file-name)";
  std::string how;
  switch (verify) {
    case VerifyMode::kSize:
      how = std::string("its size (verify = \"size\"); the server ") +
            (server_digests ? "offers" : "offers no") + " digests of a copy";
      break;
    case VerifyMode::kAuto:
      how = server_digests ? by_digests + " (verify = \"auto\")"
                           : "its size (verify = \"auto\": the server offers no digests of a copy; verify = "
                             "\"content\" would read each copy back)";
      break;
    case VerifyMode::kContent:
      how = server_digests ? by_digests + " (verify = \"content\")"
                           : "its content, each copy read back (verify = \"content\": the server offers no digests of "
                             "a copy)";
      break;
  }
  report.fact("Copies checked: " + how + ", and that its name holds a regular file, never a link");
}

SetupCheckResult check_setup(const SftpConfig& config, Console& out) {
  Report report(out);
  report.fact("Server: " + printable(config.SFTP_HOST) + " port " + std::to_string(config.SFTP_PORT));
  // Where, never what: the source was named when the password was fetched.
  report.fact("Password: from " + printable(config.PASSWORD_SOURCE));
  report_log_file(config.LOG_FILE, report);

  const SshLogin login = ssh_login_for(config);
  const std::string known_hosts = printable(config.KNOWN_HOSTS);
  auto ssh = std::make_unique<Libssh2Connection>(login, [&](const PresentedHostKey& key) {
    report.fact("Host key: " + printable(key.type) + " " + key.fingerprint + ", known_hosts line " +
                std::to_string(key.known_hosts_line) + " of " + known_hosts);
  });
  // A user name that holds the password would show it.
  const bool user_shows_password =
      !config.SFTP_PASS.empty() && config.SFTP_USER.find(config.SFTP_PASS) != std::string::npos;
  report.fact("Login: " +
              (user_shows_password ? std::string("accepted") : printable(config.SFTP_USER) + " accepted") +
              " (password)");

  // Whether the server hashes copies is asked whatever `verify` says: the
  // check tells what each setting would do.
  OpenedSessions opened = open_sftp_sessions(*ssh, config, true, true);
  std::unique_ptr<SftpSession> sftp = std::move(opened.sftp);
  ssh->opening_finished();
  report_sessions(config, opened, report);
  report_ranges_refused(config, report);
  const SftpExtensions extensions = sftp->offered_extensions();
  report.fact("SFTP: fsync@openssh.com " + offered(extensions.fsync) + ", posix-rename@openssh.com " +
              offered(extensions.posix_rename) + ", limits@openssh.com " + offered(extensions.limits));
  if (report_remote_folder(*ssh, *sftp, config.REMOTE_FOLDER, report)) {
    report_replacement(*ssh, *sftp, config.REMOTE_FOLDER, report);
  }
  report_verification(config.VERIFY, extensions.digests, report);
  report_resume(config, extensions.fsync, report);
  report_reconnects(config.RETRIES, report);
  sftp->close();
  ssh->close();

  report_local_folder(config, report);
  report_failures_seen(config, report);
  const SetupCheckResult& result = report.result();
  if (result.passed()) {
    out.line("A run would start.");
  } else if (!result.run_would_start) {
    out.line("A run would not start: " + problems_above(result.problems));
  } else {
    out.line("A run would start, but would not do its whole job: " + problems_above(result.problems));
  }
  return result;
}

}  // namespace respaldo
