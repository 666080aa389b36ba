// Failure types shared by every stage of a run.
#pragma once

#include <stdexcept>
#include <string>

namespace respaldo {

// An ordinary failure: the file system, the server, the transfer or the console
// refused something. Its text is the failing operation's own description.
// Per-item handlers catch these (and every other std::exception) and go on.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file left alone for now through no fault of its own: another program is
// still writing it, or it was modified too recently. It stays where it is and
// goes in a later run; a run that leaves one has not failed.
class HeldBack : public Failure {
 public:
  using Failure::Failure;
};

// The user interrupted the run (Ctrl+C). Deliberately not a std::exception, so
// that no per-item handler, which catches std::exception, can swallow it.
struct Interrupted {};

// A settings problem found before anything was connected or touched.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Describes errno-style OS errors: "OPERATION: strerror text".
Failure os_failure(const std::string& operation, int error_number);

}  // namespace respaldo
