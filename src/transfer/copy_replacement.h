// How a checked copy, written under its temporary name, takes the place of the
// file's previous copy, whatever the server offers for it. At every moment one
// whole copy is on the server under the file's own name or under its aside
// name, so a run cut off at any point loses none; the next run's upload of the
// file finishes or undoes what it finds.
//
// A rename the server answers as done counts only once the names show it: the
// file's name holds a regular file of the copy's size, never a link, and the
// temporary name nothing any more (LSTATs asked right behind the rename, in
// the same session). Once they do, an aside copy of an earlier run has no
// use left and goes, whichever way the copy was put in place.
#pragma once

#include <exception>
#include <cstdint>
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
  std::exception_ptr failure;  // null once the file's name holds the copy, as the server shows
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

// Whether an aside copy an earlier run left may be at a file's aside name.
// Only a run that replaced copies by renaming aside leaves one (cut between
// its steps), so where no run did that on the server, posix-rename's way
// spares every file the request that removes it.
enum class AsideCopies { kMayBeLeft, kNoneMade };

// Starts moving the copy at `names.temporary`, of `size` bytes, to
// `names.final`; `done` is told how that ended, from inside the session's
// wait_for_answers(). The removal of a stale aside copy that follows a
// success (posix-rename's way: where `asides` says one may be left) is not
// waited for: the caller lets the session's requests end before it closes it.
void start_replacing(SftpSession& sftp, ReplaceWay way, const CopyNames& names, std::uint64_t size,
                     AsideCopies asides, std::function<void(const ReplaceOutcome&)> done);

// Why the names, as LSTAT found them right after the rename that was to put a
// copy of `size` bytes at `names.final`, do not show it there; empty when
// they do (or the server would not say).
std::string placed_copy_problem(const CopyNames& names, std::uint64_t size, const NameSeen& final_name,
                                const NameSeen& temporary_name);

}  // namespace respaldo
