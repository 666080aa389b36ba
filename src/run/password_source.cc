/*
 * Settles which password a run logs in with and, for --save-password, puts one in the Credential
 * Manager. fetch_password first refuses settings that give the password more than one way, then
 * takes it from the settings file, a command or the environment, and turns to the Credential
 * Manager only when none of those is given. Saving and reading meet only through
 * credential_target, so both must build the entry's name from the same user, host and port.
 */
#include "run/password_source.h"

#include <chrono>
#include <cstdio>

#include "base/credential_store.h"
#include "base/failure.h"
#include "base/printable.h"
#include "base/run_command.h"
#include "fs/path_text.h"
#include "run/command_text.h"

namespace respaldo {
namespace {

// Two names give "A and B", three give "A, B and C"; a single name stands alone and an empty list
// gives an empty text.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// The ways the settings give the password, named for a message.
std::vector<std::string> ways_given(const PasswordSettings& password) {
  // A password in the file counts as given even when it is empty, so an empty one beside a command
  // is still reported as two ways. An empty command counts as not given.
  std::vector<std::string> ways;
  if (password.in_file) ways.push_back("password (in the settings file)");
  if (!password.command.empty()) ways.push_back("password_command (in the settings file)");
  if (password.from_environment) ways.push_back("RESPALDO_PASSWORD (in the environment)");
  return ways;
}

std::string account_text(const SftpConfig& config) {
  return config.SFTP_USER + "@" + config.SFTP_HOST + ":" + std::to_string(config.SFTP_PORT);
}

}  // namespace

// User ana on host nas at port 22 gives "respaldo:ana@nas:22". Saved entries are looked up by this
// exact text: a change to its form, or to the user, host or port in the settings, leaves them
// unread.
std::string credential_target(const SftpConfig& config) { return "respaldo:" + account_text(config); }

std::string password_from_command(const std::vector<std::string>& argv, int timeout_seconds) {
  const std::string command = named_command("password_command", argv);
  CommandOutcome outcome;
  try {
    outcome = run_command_for_output(argv, std::chrono::seconds(timeout_seconds), kMostPasswordCommandOutput);
  } catch (const Failure& failure) {
    throw SettingsError(command + " failed: " + printable(failure.what()));
  }
  // What it printed is never quoted in these messages: it may be the password,
  // or a part of it.
  switch (outcome.end) {
    // Only an exit with status 0 gets past this switch, so output cut short by the time limit or
    // the size limit is never taken for a password.
    case CommandOutcome::End::kTimedOut:
      throw SettingsError(command + " did not end within " + std::to_string(timeout_seconds) +
                          " s (the timeout setting); it was stopped");
    case CommandOutcome::End::kOutputTooLarge:
      throw SettingsError(command + " printed more than " + std::to_string(kMostPasswordCommandOutput / 1024) +
                          " KiB; it was stopped");
    case CommandOutcome::End::kSignalled:
      throw SettingsError(command + " was ended by signal " + std::to_string(outcome.code));
    case CommandOutcome::End::kExited:
      if (outcome.code != 0) throw SettingsError(command + " failed with " + exit_status_text(outcome.code));
      break;
  }
  // Without a line end, find returns npos and substr takes the whole output. From "abc\r\nnote\n"
  // this cut leaves "abc\r" and the next line drops the carriage return; spaces stay, since they
  // may belong to the password.
  std::string password = outcome.output.substr(0, outcome.output.find('\n'));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) throw SettingsError(command + " printed no password (its first line is empty)");
  return password;
}

void fetch_password(Settings& settings) {
  const PasswordSettings& password = settings.password;
  SftpConfig& config = settings.config;
  const std::string file = utf8(settings.file);
  const auto ways = ways_given(password);
  // This comes before any source is used, so a conflict ends the run without starting the command.
  // Past it at most one of the three branches below applies, and their order decides nothing.
  if (ways.size() > 1) {
    throw SettingsError("settings file " + file + ": the password is given more than one way: " + joined(ways) +
                        "; give it one way only");
  }

  if (password.in_file) {
    if (password.in_file->empty()) throw SettingsError("settings file " + file + ": password must not be empty");
    // Checked on the file as it was read, not on the path again.
    if (!password.file_readers.who.empty()) {
      throw SettingsError("the settings file " + file + " holds the password and " + password.file_readers.who +
                          "; let only its owner read it: " + password.file_readers.fix);
    }
    config.SFTP_PASS = *password.in_file;
    config.PASSWORD_SOURCE = "the settings file " + file;
    return;
  }
  if (!password.command.empty()) {
    config.SFTP_PASS = password_from_command(password.command, config.TIMEOUT_SECONDS);
    config.PASSWORD_SOURCE = named_command("password_command", password.command);
    return;
  }
  if (password.from_environment) {
    config.SFTP_PASS = *password.from_environment;
    config.PASSWORD_SOURCE = "RESPALDO_PASSWORD";
    return;
  }

  const std::string elsewhere =
      "set password_command or password in the file, or the environment variable RESPALDO_PASSWORD";
  // Without a store the message leaves out --save-password, which run_program refuses there.
  if (!has_credential_store()) throw SettingsError("settings file " + file + ": password is required: " + elsewhere);
  const std::string target = credential_target(config);
  std::optional<std::string> stored;
  try {
    stored = read_stored_password(target);
  } catch (const Failure& failure) {
    throw SettingsError(failure.what());
  }
  if (!stored) {
    throw SettingsError("settings file " + file +
                        ": password is required: save it in the Credential Manager with respaldo --save-password "
                        "(as " + target + "), or " + elsewhere);
  }
  if (stored->empty()) throw SettingsError("the Credential Manager's entry " + target + " holds an empty password");
  config.SFTP_PASS = std::move(*stored);
  config.PASSWORD_SOURCE = "the Credential Manager, target " + target;
}

void save_password(const Settings& settings, Console& out) {
  const auto ways = ways_given(settings.password);
  if (!ways.empty()) {
    throw SettingsError("the password is already given by " + joined(ways) +
                        ", and a run reads the Credential Manager only when no other way is given; nothing was saved");
  }
  const SftpConfig& config = settings.config;
  const std::string target = credential_target(config);
  const std::string first = ask_for_secret("Password for " + printable(account_text(config)) + " (not shown): ");
  if (first.empty()) throw SettingsError("no password was given; nothing was saved");
  const std::string second = ask_for_secret("The same password again: ");
  if (second != first) throw SettingsError("the two passwords differ; nothing was saved");
  // The target goes to the store as it is and through printable only for display, because
  // fetch_password looks it up by the raw text.
  store_password(target, config.SFTP_USER, first);
  out.line("Saved in the Credential Manager of this Windows account as " + printable(target) + ".");
  out.line("Runs under this account read it there. To remove it: cmdkey /delete:" + printable(target));
}

}  // namespace respaldo
