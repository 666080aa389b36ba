#include "run/backup_run.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "base/console_lines.h"
#include "base/interrupt.h"
#include "base/printable.h"
#include "base/process.h"
#include "base/status_line.h"
#include "cleanup/delete_local_files.h"
#include "fs/folder_lock.h"
#include "fs/private_folder.h"
#include "sftp/sftp_client.h"
#include "sftp/sftp_session_pool.h"
#include "ssh/libssh2_connection.h"
#include "ssh/sftp_over_ssh.h"
#include "transfer/resume_records.h"
#include "transfer/trial_leftovers.h"
#include "transfer/upload_directory.h"

namespace respaldo {
namespace {

// The write data in flight of all sessions together, and the least one
// session gets: OpenSSH's channel window is 2 MiB.
constexpr std::size_t kSessionsBytesInFlight = 16 * 1024 * 1024;
constexpr std::size_t kSessionBytesInFlightAtLeast = 4 * 1024 * 1024;

// Closes on the way out of a failed or interrupted upload. The failure that got
// us here is the one that ends the run; a failing close only stops the closing
// (a connection whose session would not close is left to end with the process).
void close_after_failure(SftpConnection& connection) {
  show_status_line("Closing the connection");
  try {
    connection.sftp->close();
  } catch (...) {
    return;
  }
  try {
    connection.ssh->close();
  } catch (...) {
  }
}

// Lets go of a connection that was lost: nothing more is said to a server
// that may never answer (the session lets go of its channels), and the
// connection goes, so that the next one is the run's only one.
void let_go_of(SftpConnection& connection) {
  try {
    connection.sftp->close();
  } catch (...) {
  }
  connection.sftp.reset();
  connection.ssh.reset();
}

// Keeps the paths of the files the upload leaves for a later run, for the
// clean-up, which leaves their folders alone; passes everything on.
class HeldBackFiles : public UploadObserver {
 public:
  explicit HeldBackFiles(UploadObserver* next) : next_(next) {}

  void file_sent(const std::string& relative, std::uint64_t size, const SentCheck& how) override {
    if (next_ != nullptr) next_->file_sent(relative, size, how);
  }
  void file_failed(const std::string& relative, std::optional<std::uint64_t> size,
                   const std::string& reason) override {
    if (next_ != nullptr) next_->file_failed(relative, size, reason);
  }
  void file_held_back(const std::string& relative, std::optional<std::uint64_t> size,
                      const std::string& reason) override {
    paths.push_back(relative);
    if (next_ != nullptr) next_->file_held_back(relative, size, reason);
  }

  std::vector<std::string> paths;

 private:
  UploadObserver* next_;
};

// Trials that an earlier check or run left in the remote folder (killed
// while one stood), removed once they are older than an hour, each said on
// the error stream and in the log. A folder that cannot be listed (a server
// that lets the account write there, not read) is left as it is.
void remove_leftover_trials(SftpSession& sftp, const std::string& remote_folder, RunObserver* log) {
  std::vector<RemovedTrial> removed;
  try {
    removed = remove_old_trials(sftp, remote_folder, std::chrono::system_clock::now());
  } catch (const SftpFailure&) {
    return;
  }
  for (const RemovedTrial& trial : removed) {
    const std::string text = "removed " + printable(removed_trial_text(trial));
    write_to_error_stream("respaldo: " + text);
    if (log != nullptr) log->trial_removed(text);
  }
}

}  // namespace

std::chrono::seconds wait_before_reconnecting(int attempt) {
  // A glitch on the link is over within seconds; a server that restarts
  // takes a minute or two.
  return attempt <= 1 ? std::chrono::seconds(30) : std::chrono::seconds(120);
}

std::string wait_text(std::chrono::seconds wait) {
  if (wait.count() % 60 == 0 && wait.count() > 0) return std::to_string(wait.count() / 60) + " min";
  return std::to_string(wait.count()) + " s";
}

SshLogin ssh_login_for(const SftpConfig& config) {
  SshLogin login;
  login.host = config.SFTP_HOST;
  login.port = config.SFTP_PORT;
  login.user = config.SFTP_USER;
  login.password = config.SFTP_PASS;
  login.known_hosts_file = config.KNOWN_HOSTS;
  login.password_source = config.PASSWORD_SOURCE;
  if (config.SFTP_USER_IS_DEFAULT) login.user_note = "the default, as the settings name no user";
  login.timeout = std::chrono::seconds(config.TIMEOUT_SECONDS);
  return login;
}

SftpOptions sftp_options_for(const SftpConfig& config) {
  SftpOptions options;
  options.fsync = config.FSYNC;
  options.timeout = std::chrono::seconds(config.TIMEOUT_SECONDS);
  options.ask_for_digests = config.VERIFY != VerifyMode::kSize;
  return options;
}

OpenedSessions open_sftp_sessions(Libssh2Connection& ssh, const SftpConfig& config, bool all_now,
                                  bool ask_for_digests) {
  // With "auto" the check opens as many as a run may come to, to see what
  // the server grants.
  const bool automatic = config.SESSIONS == kSessionsAuto;
  const int wanted = automatic ? (all_now ? kAutoSessionsAtMost : kAutoSessionsAtStart) : std::max(1, config.SESSIONS);
  SftpOptions options = sftp_options_for(config);
  options.ask_for_digests = options.ask_for_digests || ask_for_digests;
  // One budget for every session: the limit is the run's, not a session's.
  if (config.MAX_RATE > 0) options.rate_budget = std::make_shared<RateBudget>(config.MAX_RATE);
  // The write data in flight is what a run's memory grows with: several
  // sessions share a budget, though each keeps enough to fill its channel's
  // window over a long round trip. A session alone keeps its own.
  if (wanted > 1) {
    options.bytes_in_flight = std::max<std::size_t>(kSessionBytesInFlightAtLeast,
                                                    kSessionsBytesInFlight / static_cast<std::size_t>(wanted));
  }
  std::vector<std::unique_ptr<SftpClient>> sessions;
  sessions.push_back(std::make_unique<SftpClient>(open_sftp_channel(ssh), options));
  // The first session asked whether the server hashes copies; the others
  // take its word rather than ask again.
  options.server_digests = sessions.front()->offered_extensions().digests;
  // One session is a pool of one: the pool is the one scheduler of requests.
  SftpSessionPool::SessionOpener open_more;
  if (wanted > 1) {
    open_more = [&ssh, options] { return std::make_unique<SftpClient>(start_opening_sftp_channel(ssh), options); };
  }
  auto pool = std::make_unique<SftpSessionPool>(std::move(sessions), static_cast<std::size_t>(wanted),
                                                std::move(open_more));
  if (automatic) pool->grow_while_window_bound(kAutoSessionsAtMost);
  if (all_now) pool->open_all();
  const int granted = static_cast<int>(pool->session_count());
  OpenedSessions opened;
  opened.round_trip = pool->round_trip();
  opened.window = pool->window_size();
  opened.sftp = std::move(pool);
  opened.granted = granted;
  return opened;
}

SftpConnection get_sftp_connection(const SftpConfig& config) {
  auto ssh = std::make_unique<Libssh2Connection>(ssh_login_for(config));
  OpenedSessions opened = open_sftp_sessions(*ssh, config);
  ssh->opening_finished();
  return SftpConnection{std::move(ssh), std::move(opened.sftp)};
}

ResumeStateFolder resume_state_folder(const SftpConfig& config) {
  if (!config.RESUME) return {{}, "resume = false"};
  const std::filesystem::path folder =
      config.STATE_FOLDER.empty() ? default_state_folder() : path_from_utf8(config.STATE_FOLDER);
  if (folder.empty()) return {{}, "no state folder: the environment names no home for it; set state_folder"};
  std::error_code error;
  auto state = std::filesystem::weakly_canonical(folder, error);
  auto local = std::filesystem::weakly_canonical(path_from_utf8(config.LOCAL_FOLDER), error);
  if (error) return {{}, "the state folder " + utf8(folder) + " cannot be looked at: " + error.message()};
  // "/data/out/" ends in an empty name, which no folder inside it shares.
  if (state.filename().empty()) state = state.parent_path();
  if (local.filename().empty()) local = local.parent_path();
  const auto [local_end, state_end] = std::mismatch(local.begin(), local.end(), state.begin(), state.end());
  if (local_end == local.end()) return {{}, "the state folder " + utf8(folder) + " lies inside the local folder"};
  try {
    PrivateFolder::open_existing(folder);
  } catch (const Failure& failure) {
    return {{}, state_folder_refusal(folder, failure), true};
  }
  return {folder, ""};
}

std::string state_server_name(const SftpConfig& config) {
  return config.SFTP_USER + "@" + config.SFTP_HOST + ":" + std::to_string(config.SFTP_PORT);
}

std::string state_folder_refusal(const std::filesystem::path& folder, const Failure& failure) {
  if (const auto* untrusted = dynamic_cast<const UntrustedFolder*>(&failure)) {
    return "the state folder " + utf8(folder) + " " + untrusted->ownership().problem +
           ": a record in it could have been put there by another account, so none is read and none written "
           "there; " + untrusted->ownership().fix;
  }
  return "the state folder cannot be used: " + std::string(failure.what());
}

namespace {

// The records of copies to go on with, or none: then the log says why (but
// for resume = false, the settings' own choice), and the error stream warns
// of a state folder that is wrong.
std::optional<ResumeRecords> resume_records_for(const SftpConfig& config, RunObserver* log) {
  ResumeStateFolder state = resume_state_folder(config);
  if (!state.folder.empty()) {
    try {
      return ResumeRecords(state.folder, state_server_name(config));
    } catch (const Failure& failure) {
      // Made another account's since it was looked at.
      state = {{}, state_folder_refusal(state.folder, failure), true};
    }
  }
  if (!config.RESUME) return std::nullopt;
  if (state.folder_is_wrong) {
    write_to_error_stream("respaldo: warning: resume is off for this run: " + printable(state.why_none));
  }
  if (log != nullptr) log->resume_off(state.why_none);
  return std::nullopt;
}

}  // namespace

RunSummary main(const SftpConfig& config, Console& out, const ConnectionOpener& open, const RunHooks& hooks,
                RunObserver* log) {
  // Held to the end, through the clean-up: a second run on this folder would
  // send files again while this one deletes them. The upload and the clean-up
  // work on the very folder it locked, never on what the path names later.
  const FolderLock lock(config.LOCAL_FOLDER);
  // Whatever word the status line holds last goes before the run's end.
  const StatusLineScope status_line;
  RunSummary summary;
  summary.local_folder_missing = !lock.held();
  if (log != nullptr && summary.local_folder_missing) log->local_folder_missing(config.LOCAL_FOLDER);
  SftpConnection connection = open(config);

  const auto pause = hooks.pause ? hooks.pause : [](std::chrono::seconds wait) { pause_unless_interrupted(wait); };
  const auto notice = hooks.notice ? hooks.notice
                                   : [](const std::string& text) { write_to_error_stream("respaldo: " + text); };
  // Numbered for the log: every opening, the failed ones too.
  int connection_number = 1;
  int reconnects = 0;
  VerifiedList uploaded;
  HeldBackFiles held_back(log);
  // Kept across the connections: a copy cut by a lost one goes on from its
  // record over the next.
  std::optional<ResumeRecords> records = resume_records_for(config, log);
  UploadOptions options;
  std::optional<UploadOverSessions> upload;
  for (;;) {
    std::string why_lost;
    try {
      if (!upload) {
        options.files_in_flight = static_cast<std::size_t>(config.FILES_IN_FLIGHT);
        options.min_age = std::chrono::seconds(config.MIN_AGE_SECONDS);
        options.min_age_writers_unseen = std::chrono::seconds(config.MIN_AGE_WRITERS_UNSEEN_SECONDS);
        options.observer = &held_back;
        options.fsync = config.FSYNC;
        options.verify = config.VERIFY;
        options.resume = records ? &*records : nullptr;
        options.check_seed = std::random_device{}();
        options.check_seed = (options.check_seed << 32) ^ std::random_device{}();
        upload.emplace(lock.folder(), config.REMOTE_FOLDER, out, options);
      }
      if (upload->go_on(*connection.sftp, reconnects >= config.RETRIES)) {
        uploaded = upload->verified();
        summary.files_failed = upload->counts().failed;
        out.line("");
        out.line(uploaded_total_line(uploaded.size()));
        // Once the copies are done: the backup comes first.
        remove_leftover_trials(*connection.sftp, config.REMOTE_FOLDER, log);
        break;
      }
      why_lost = connection.sftp->lost().value_or("the SFTP session was given up");
    } catch (...) {
      close_after_failure(connection);
      throw;
    }
    let_go_of(connection);
    // Opened again with every check of the first opening, the host key
    // before the password; the tries left are shared by the openings that
    // fail and the connections that fail once open.
    std::string ended = "lost: ";
    for (;;) {
      ++reconnects;
      const std::chrono::seconds wait = wait_before_reconnecting(reconnects);
      const std::string said = "the connection failed: " + printable(why_lost) + "; trying again in " +
                               wait_text(wait) + ", " + std::to_string(reconnects) + " of " +
                               std::to_string(config.RETRIES);
      notice(said);
      if (log != nullptr) log->connection(connection_number, ended + said);
      show_status_line("Connecting again in " + wait_text(wait) + " (" + std::to_string(reconnects) + " of " +
                       std::to_string(config.RETRIES) + ")");
      pause(wait);
      show_status_line("Connecting again");
      ++connection_number;
      try {
        connection = open(config);
        if (log != nullptr) log->connection(connection_number, "opened");
        break;
      } catch (const AccessRefused&) {
        throw;
      } catch (const Failure& failure) {
        if (reconnects >= config.RETRIES) throw;
        why_lost = failure.what();
        ended = "not opened: ";
      }
    }
  }
  // The server's answer to the end of the session may take a while: it
  // finishes what it was doing first.
  show_status_line("Closing the connection");
  connection.sftp->close();
  connection.ssh->close();
  erase_status_line();
  if (log != nullptr && connection_number > 1) log->connection(connection_number, "closed");

  if (hooks.after_closing) hooks.after_closing();
  if (!uploaded.empty()) {
    summary.cleanup_failed = delete_local_files(lock.folder(), uploaded, out, {}, log, held_back.paths).failed;
  }
  return summary;
}

}  // namespace respaldo
