// The system's own store of secrets for the account that runs the program:
// Windows' Credential Manager. POSIX systems have none that respaldo reads
// (password_command reaches theirs), so there the store is absent: nothing is
// found in it and nothing can be saved.
#pragma once

#include <optional>
#include <string>

namespace respaldo {

// Whether this system has the store (Windows).
bool has_credential_store();

// The password saved under `target` (a generic credential of the account
// that runs the program), in UTF-8; nothing when there is no such entry (and
// always nothing where there is no store). Throws Failure when the store
// cannot be read or the entry holds no text.
std::optional<std::string> read_stored_password(const std::string& target);

// Saves `password` under `target` for the account that runs the program, on
// this computer only (it does not roam with the account), replacing an entry
// of that name. Throws Failure when it cannot (always where there is no
// store).
void store_password(const std::string& target, const std::string& user, const std::string& password);

// Writes `prompt` to the error stream and reads one line from standard
// input: typed at a console, without showing it; from a pipe or a file, as it
// comes. Without its line end. Throws Failure when the input ends before a
// line or cannot be read, Interrupted when the user interrupts (Windows; the
// prompt is only needed there).
std::string ask_for_secret(const std::string& prompt);

}  // namespace respaldo
