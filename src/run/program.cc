#include "run/program.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/credential_store.h"
#include "base/failure.h"
#include "base/interrupt.h"
#include "base/printable.h"
#include "base/process.h"
#include "fs/path_text.h"
#include "run/backup_run.h"
#include "run/command_text.h"
#include "run/notice.h"
#include "run/password_source.h"
#include "run/run_log.h"
#include "run/run_tally.h"
#include "run/settings.h"
#include "run/setup_check.h"

#include <libssh2.h>
#include <openssl/crypto.h>

#ifndef RESPALDO_VERSION
#define RESPALDO_VERSION "0.0.0"
#endif
// `git describe` of the source at configure time; empty for a source without
// git, such as an unpacked release.
#ifndef RESPALDO_COMMIT
#define RESPALDO_COMMIT ""
#endif

namespace respaldo {
namespace {

constexpr const char* kUsage =
    "usage: respaldo [--config FILE] [--check | --save-password] | respaldo --help | respaldo --version";

constexpr const char* kHelp =
    "respaldo " RESPALDO_VERSION "\n"
    "Uploads every file below the local backup folder to the backup server over SFTP,\n"
    "checks each copy's size, and then deletes the local files whose copies checked out.\n"
    "\n"
    "usage: respaldo            run one backup with the settings file\n"
    "       respaldo --config FILE [--check | --save-password]\n"
    "                           the same with the settings file FILE\n"
    "       respaldo --check    check the settings, the server's host key, the login, the\n"
    "                           remote folder, the local folder and its lock, and what a\n"
    "                           run would send; uploads, reads and deletes nothing (in the\n"
    "                           remote folder it makes an empty file and a folder of its own,\n"
    "                           .respaldo-probe-..., and removes them at once)\n"
    "       respaldo --save-password\n"
    "                           Windows: ask for the password and save it in the Credential\n"
    "                           Manager of the account that runs this, for the server in the\n"
    "                           settings; a run reads it there when the settings give no other\n"
    "       respaldo --help     show this text\n"
    "       respaldo --version  show the version\n"
    "\n"
    "Settings: the file named by --config, otherwise by RESPALDO_CONFIG, otherwise\n"
    "respaldo.toml beside the program; --config wins when both are given.\n"
    "The password comes from one of: password_command (a program that prints it), password\n"
    "in the file (readable by its owner only), RESPALDO_PASSWORD, or on Windows the\n"
    "Credential Manager (--save-password).\n"
    "Exit status: 0 run completed (--check: a run would start and do its whole job),\n"
    "1 a failure ended it (--check: it found a problem, named on a line of its own),\n"
    "2 bad command line or settings, 130 interrupted.\n"
    "A run that reached its end with a file or clean-up failure (a \"\u2717\" line) or without\n"
    "its local folder exits 0, or failed_files_exit_status when the settings give it; a file\n"
    "held back (\"\u21bb Aplazado\": still being written, or younger than min_age) is no failure.\n"
    "notify_command, when the settings give it, runs at the end of a run that had a failure.\n"
    "More: man respaldo.\n";

// The program's version and the commit it was built from when known.
std::string program_version() {
  std::string text = "respaldo " RESPALDO_VERSION;
  if (*RESPALDO_COMMIT != '\0') text += " (" RESPALDO_COMMIT ")";
  return text;
}

// The program's version, the commit it was built from when known, and the
// versions of the libraries it runs with (which a shared build may take from
// the system rather than from the build).
std::string version_text() {
  std::string text = program_version();
  const char* libssh2 = libssh2_version(0);
  text += std::string("\nlibssh2 ") + (libssh2 != nullptr ? libssh2 : "unknown") + ", " +
          OpenSSL_version(OPENSSL_VERSION);
  return text;
}

// What the command line asks for.
struct CommandLine {
  enum class Action { kRun, kCheck, kSavePassword, kHelp, kVersion } action = Action::kRun;
  std::optional<std::string> config_file;  // --config FILE
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

CommandLine::Action action_for(const std::string& argument) {
  return argument == "--check" ? CommandLine::Action::kCheck : CommandLine::Action::kSavePassword;
}

// Throws UsageError naming what is wrong. --help and --version answer at
// once, whatever else is given.
CommandLine parse_command_line(const std::vector<std::string>& arguments) {
  CommandLine command;
  bool action_given = false;
  for (const std::string& argument : arguments) {
    if (argument == "--help" || argument == "-h") {
      command.action = CommandLine::Action::kHelp;
      return command;
    }
    if (argument == "--version") {
      command.action = CommandLine::Action::kVersion;
      return command;
    }
  }
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--config" || argument.rfind("--config=", 0) == 0) {
      if (command.config_file) throw UsageError("--config given more than once");
      std::string file;
      if (argument == "--config") {
        if (i + 1 == arguments.size()) throw UsageError("--config needs the settings file's name");
        file = arguments[++i];
      } else {
        file = argument.substr(std::string("--config=").size());
      }
      if (file.empty()) throw UsageError("--config needs the settings file's name");
      command.config_file = file;
    } else if (argument == "--check" || argument == "--save-password") {
      if (action_given && command.action == action_for(argument)) throw UsageError(argument + " given twice");
      if (action_given) throw UsageError("only one of --check and --save-password may be given");
      action_given = true;
      command.action = action_for(argument);
    } else {
      throw UsageError("unknown argument: " + argument);
    }
  }
  return command;
}

void write_out(const std::string& text) {
  try {
    StdoutConsole().line(text);
  } catch (const std::exception&) {
  }
}

// --save-password with settings that are fine otherwise: a problem with the
// settings or the typed password is 2, a store that refuses it 1.
int save_password_with(const Settings& settings) {
  try {
    StdoutConsole out;
    save_password(settings, out);
    return kExitDone;
  } catch (const Interrupted&) {
    write_to_error_stream("respaldo: interrupted; nothing was saved");
    return kExitInterrupted;
  } catch (const SettingsError& error) {
    write_to_error_stream("respaldo: " + printable(error.what()));
    return kExitUsage;
  } catch (const std::exception& error) {
    write_to_error_stream("respaldo: " + printable(error.what()));
    return kExitFailed;
  }
}

// The end of a run: the notice of one that had a failure, then the log's
// last line, with the status it ends with.
class RunEnd {
 public:
  explicit RunEnd(std::string run_id) : run_id_(std::move(run_id)) {}

  const std::string& run_id() const { return run_id_; }

  // Once the settings are read, and again once the log is open.
  void settings_read(const SftpConfig& config, RunLog* log) {
    config_ = &config;
    log_ = log;
    tally_.pass_on_to(log);
  }

  // Told of every file, for the counts of the notice, and on to the log.
  RunTally& tally() { return tally_; }

  // A failure or an interruption that ends the run: on the error stream, and
  // in the log as it was said there.
  int early(const std::string& description, int status) {
    write_to_error_stream("respaldo: " + description);
    if (status == kExitInterrupted) {
      if (log_ != nullptr) log_->interrupted();
    } else {
      if (log_ != nullptr) log_->run_failed(description);
      tally_.run_failed(description);
    }
    // Someone asked for an interruption (Ctrl+C, the service stopped): no
    // notice of it.
    return ended(status, status != kExitInterrupted);
  }

  // A run that reached its end, with whatever failed on its lines.
  int reached_end(const RunSummary& summary) {
    const int status = summary.any_failure() ? config_->FAILED_FILES_EXIT_STATUS : kExitDone;
    return ended(status, summary.any_failure());
  }

 private:
  int ended(int status, bool failed) {
    if (failed && config_ != nullptr && !config_->NOTIFY_COMMAND.empty()) notify(status);
    if (log_ != nullptr) log_->run_ended(status);
    return status;
  }

  // Its own failure is told, and changes nothing else.
  void notify(int status) {
    RunOutcome outcome;
    outcome.exit_status = status;
    outcome.run_id = run_id_;
    outcome.counts = tally_.counts();
    outcome.first_failure = tally_.first_failure();
    outcome.log_file = config_->LOG_FILE;
    outcome.server = config_->SFTP_USER + "@" + config_->SFTP_HOST + ":" + std::to_string(config_->SFTP_PORT);
    outcome.local_folder = config_->LOCAL_FOLDER;
    NoticeSent sent;
    try {
      sent = send_notice(config_->NOTIFY_COMMAND, config_->TIMEOUT_SECONDS, outcome);
    } catch (const Interrupted&) {
      sent = {false, named_command("notify_command", config_->NOTIFY_COMMAND) + " was interrupted; it was stopped"};
    }
    if (log_ != nullptr) log_->notified(sent.outcome);
    if (!sent.succeeded) write_to_error_stream("respaldo: warning: " + printable(sent.outcome));
  }

  std::string run_id_;
  const SftpConfig* config_ = nullptr;
  RunLog* log_ = nullptr;
  RunTally tally_;
};

}  // namespace

int run_program(int argc, char** argv) {
  open_missing_standard_streams();
  CommandLine command;
  try {
    command = parse_command_line(command_line_arguments(argc, argv));
  } catch (const UsageError& error) {
    write_to_error_stream("respaldo: " + printable(error.what()));
    write_to_error_stream(kUsage);
    return kExitUsage;
  }
  if (command.action == CommandLine::Action::kHelp) {
    write_out(std::string(kHelp).substr(0, std::string(kHelp).size() - 1));
    return kExitDone;
  }
  if (command.action == CommandLine::Action::kVersion) {
    write_out(version_text());
    return kExitDone;
  }
  const bool check_only = command.action == CommandLine::Action::kCheck;
  const bool save_only = command.action == CommandLine::Action::kSavePassword;
  if (save_only && !has_credential_store()) {
    write_to_error_stream(
        "respaldo: --save-password is for Windows only, where it saves the password in the Credential Manager; "
        "here give the password through password_command (see the README)");
    return kExitUsage;
  }

  install_interrupt_handler();

  // Every setting but the password, kept apart from the record the run gets:
  // what the end of a run needs (notify_command) is there as soon as the
  // settings are read, before the password is fetched.
  SftpConfig settings_read;
  SftpConfig config;
  RunEnd end(new_run_id());
  // Opened once the settings name it, before the password is fetched: a
  // password_command that fails at night is in the log too.
  std::unique_ptr<RunLog> log;
  try {
    const auto env_config = environment_variable("RESPALDO_CONFIG");
    const auto env_password = environment_variable("RESPALDO_PASSWORD");
    const auto file = settings_file_location(command.config_file ? command.config_file->c_str() : nullptr,
                                             env_config ? env_config->c_str() : nullptr, program_folder());
    if (save_only) return save_password_with(read_settings(file, env_password ? env_password->c_str() : nullptr));
    Settings settings = read_settings(file, env_password ? env_password->c_str() : nullptr);
    if (!check_only) {
      settings_read = settings.config;
      end.settings_read(settings_read, nullptr);
    }
    if (!check_only && !settings.config.LOG_FILE.empty()) {
      log = std::make_unique<RunLog>(path_from_utf8(settings.config.LOG_FILE), settings.config.LOG_FILE_MAX_BYTES,
                                     end.run_id());
      log->run_started(program_version(), settings.file, settings.config);
      end.settings_read(settings_read, log.get());
    }
    fetch_password(settings);
    config = std::move(settings.config);
  } catch (const Interrupted&) {
    // Asked while password_command ran.
    return end.early("interrupted", kExitInterrupted);
  } catch (const std::exception& error) {
    return end.early(printable(error.what()), kExitUsage);
  }
  const SftpConfig& SFTP_CONFIG = config;

  try {
    StdoutConsole out;
    if (check_only) {
      return check_setup(SFTP_CONFIG, out).passed() ? kExitDone : kExitFailed;
    }
    return end.reached_end(main(SFTP_CONFIG, out, get_sftp_connection, {}, &end.tally()));
  } catch (const Interrupted&) {
    return end.early("interrupted", kExitInterrupted);
  } catch (const std::exception& error) {
    // No description is built from the password, so none can carry it.
    return end.early(printable(error.what()), kExitFailed);
  }
}

}  // namespace respaldo
