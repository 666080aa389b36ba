// Where the password comes from: the settings file, a command that hands it
// over from a secret store, the environment, or (on Windows, when none of
// those is given) the Credential Manager; and --save-password, which puts it
// there.
#pragma once

#include <string>
#include <vector>

#include "base/console.h"
#include "run/config.h"
#include "run/settings.h"

namespace respaldo {

// The longest output taken from password_command; a command that prints more
// is stopped.
inline constexpr std::size_t kMostPasswordCommandOutput = 64 * 1024;

// Fills settings.config's SFTP_PASS and PASSWORD_SOURCE from the one way the
// settings give the password. Throws SettingsError, which names the ways and
// the commands but never holds the password or anything a command printed,
// when more than one way is given or none (and the Credential Manager holds
// nothing for the server), when the settings file that holds the password may
// be read by other accounts, or when password_command fails, runs longer than
// the timeout setting, prints more than kMostPasswordCommandOutput bytes or
// prints no password. Throws Interrupted when the user interrupts the command.
void fetch_password(Settings& settings);

// The first line of what password_command `argv` prints (without its line
// end), run with the time limit of `timeout_seconds`; the failures as for
// fetch_password.
std::string password_from_command(const std::vector<std::string>& argv, int timeout_seconds);

// The Credential Manager's name for the server's password:
// "respaldo:USER@HOST:PORT".
std::string credential_target(const SftpConfig& config);

// --save-password: asks twice for the password (without showing it) and saves
// it in the Credential Manager under credential_target, for the account that
// runs the program; reports the target on `out`. Throws SettingsError when the
// settings already give the password another way (a run would never read the
// saved one), when nothing was typed or the two differ; Failure when the store
// refuses it or the input ends.
void save_password(const Settings& settings, Console& out);

}  // namespace respaldo
