#include "run/program.h"

#include <exception>
#include <filesystem>
#include <string>

#include "base/console.h"
#include "base/credential_store.h"
#include "base/failure.h"
#include "base/interrupt.h"
#include "base/printable.h"
#include "base/process.h"
#include "run/backup_run.h"
#include "run/password_source.h"
#include "run/settings.h"
#include "run/setup_check.h"

#ifndef RESPALDO_VERSION
#define RESPALDO_VERSION "0.0.0"
#endif

namespace respaldo {
namespace {

constexpr const char* kUsage = "usage: respaldo [--check | --save-password | --help | --version]";

constexpr const char* kHelp =
    "respaldo " RESPALDO_VERSION "\n"
    "Uploads every file below the local backup folder to the backup server over SFTP,\n"
    "checks each copy's size, and then deletes the local files whose copies checked out.\n"
    "\n"
    "usage: respaldo            run one backup with the settings file\n"
    "       respaldo --check    check the settings, the server's host key, the login, the\n"
    "                           remote folder and what a run would send, changing nothing\n"
    "                           (no upload, no folder created, no file deleted)\n"
    "       respaldo --save-password\n"
    "                           Windows: ask for the password and save it in the Credential\n"
    "                           Manager of the account that runs this, for the server in the\n"
    "                           settings; a run reads it there when the settings give no other\n"
    "       respaldo --help     show this text\n"
    "       respaldo --version  show the version\n"
    "\n"
    "Settings: the file named by RESPALDO_CONFIG, otherwise respaldo.toml beside the program.\n"
    "The password comes from one of: password_command (a program that prints it), password\n"
    "in the file (readable by its owner only), RESPALDO_PASSWORD, or on Windows the\n"
    "Credential Manager (--save-password).\n"
    "Exit status: 0 run completed (--check: a run would start), 1 a failure ended it\n"
    "(--check: a run would not start), 2 bad command line or settings, 130 interrupted.\n";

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

}  // namespace

int run_program(int argc, char** argv) {
  open_missing_standard_streams();
  if (argc > 2) {
    write_to_error_stream(kUsage);
    return kExitUsage;
  }
  bool check_only = false;
  bool save_only = false;
  if (argc == 2) {
    const std::string argument = argv[1];
    if (argument == "--help" || argument == "-h") {
      write_out(std::string(kHelp).substr(0, std::string(kHelp).size() - 1));
      return kExitDone;
    }
    if (argument == "--version") {
      write_out("respaldo " RESPALDO_VERSION);
      return kExitDone;
    }
    if (argument == "--save-password") {
      if (!has_credential_store()) {
        write_to_error_stream(
            "respaldo: --save-password is for Windows only, where it saves the password in the Credential Manager; "
            "here give the password through password_command (see the README)");
        return kExitUsage;
      }
      save_only = true;
    } else if (argument == "--check") {
      check_only = true;
    } else {
      write_to_error_stream(kUsage);
      return kExitUsage;
    }
  }

  install_interrupt_handler();

  SftpConfig config;
  try {
    const auto env_config = environment_variable("RESPALDO_CONFIG");
    const auto env_password = environment_variable("RESPALDO_PASSWORD");
    const auto file = settings_file_location(env_config ? env_config->c_str() : nullptr, program_folder());
    if (save_only) return save_password_with(read_settings(file, env_password ? env_password->c_str() : nullptr));
    config = load_settings(file, env_password ? env_password->c_str() : nullptr);
  } catch (const Interrupted&) {
    // Asked while password_command ran.
    write_to_error_stream("respaldo: interrupted");
    return kExitInterrupted;
  } catch (const std::exception& error) {
    write_to_error_stream("respaldo: " + printable(error.what()));
    return kExitUsage;
  }
  const SftpConfig& SFTP_CONFIG = config;

  try {
    StdoutConsole out;
    if (check_only) {
      check_setup(SFTP_CONFIG, out);
    } else {
      main(SFTP_CONFIG, out);
    }
    return kExitDone;
  } catch (const Interrupted&) {
    write_to_error_stream("respaldo: interrupted");
    return kExitInterrupted;
  } catch (const std::exception& error) {
    // No description is built from the password, so none can carry it.
    write_to_error_stream("respaldo: " + printable(error.what()));
    return kExitFailed;
  }
}

}  // namespace respaldo
