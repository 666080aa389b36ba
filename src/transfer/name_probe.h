#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "sftp/sftp_session.h"
#include "transfer/remote_names.h"

namespace respaldo {

// A name for a folder a probe makes on the server and removes again:
// ".respaldo-probe-" and 16 random hexadecimal digits, so that no file of the
// user's and no other run's probe has it.
inline constexpr std::string_view kProbePrefix = ".respaldo-probe-";
std::string probe_folder_name();

// The folder the name probe makes inside its own.
inline constexpr std::string_view kProbedName = "A\u00e9";

// The same form for a file a probe makes and removes again.
std::string probe_file_name();

// What a probe of one remote folder found: the rules its disk follows for
// names, or the failure that kept it from telling.
struct NameProbeResult {
  ServerNameRules rules;
  std::exception_ptr failure;
};

// Finds out which names the server's disk takes as one in `remote_dir`, with
// requests of the run's own: it makes a folder of a random name there, a
// folder "Aé" in it, asks for that one under other spellings ("aé", "AÉ", the
// é decomposed, a trailing dot, a trailing space), and removes both folders
// again. `remote_dir` must stand. `done` is told from inside the session's
// wait_for_answers, once the folders it made are removed (or could not be).
void probe_name_rules(SftpSession& sftp, const std::string& remote_dir,
                      std::function<void(const NameProbeResult&)> done);

}  // namespace respaldo
