// How a checked copy, written under its temporary name, takes the place of the
// file's previous copy, whatever the server offers for it. At every moment one
// whole copy is on the server under the file's own name or under its aside
// name, so a run cut off at any point loses none; the next run's upload of the
// file finishes or undoes what it finds.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "sftp/sftp_session.h"

namespace respaldo {

enum class ReplaceWay {
  // posix-rename@openssh.com moves the copy over the previous one in one step.
  kPosixRename,
  // The plain rename, which no server lets replace a name: where the file's
  // name is taken, the previous copy is first renamed aside, the new copy
  // renamed into place, and then the aside copy removed.
  kRenameAside,
};

struct CopyNames {
  std::string temporary;  // where the checked copy is
  std::string final;      // the file's own name
  std::string aside;      // where its previous copy waits meanwhile
};

struct ReplaceOutcome {
  std::exception_ptr failure;  // null once the file's name holds the copy
  // The server refused to rename the copy where nothing was in its way: it
  // takes no rename at all, and copies can only be written in place there.
  bool renames_refused = false;
};

// How this server's copies would be replaced, as a probe in `remote_folder`
// found: a folder of its own made, renamed and removed again.
struct ReplacementProbe {
  bool made = false;         // the probe's folder could be made
  bool renames = false;      // some rename worked
  ReplaceWay way = ReplaceWay::kRenameAside;
  std::string refusal;       // why the server renames nothing, or why the probe could not be made
};
ReplacementProbe probe_replacement(SftpSession& sftp, const std::string& remote_folder);

// Starts moving the copy at `names.temporary` to `names.final`; `done` is told
// how that ended, from inside the session's wait_for_answers().
void start_replacing(SftpSession& sftp, ReplaceWay way, const CopyNames& names,
                     std::function<void(const ReplaceOutcome&)> done);

}  // namespace respaldo
