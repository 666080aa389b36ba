// Two local names that one remote name would hold. Local names that differ
// only in letter case, in how an accent is composed, or in trailing dots and
// spaces are different files on most local disks and one name on many
// servers' disks: sending both would leave one copy on the server for two
// local files, and both would be deleted.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fs/local_walk.h"
#include "sftp/sftp_session.h"
#include "transfer/name_probe.h"
#include "transfer/remote_directory.h"

namespace respaldo {

// Follows the upload's walk, one folder on the way down at a time, and keeps
// apart the names of each folder that some server may take as one (see
// folded_name). Only when a name meets such another does it ask the server,
// once per remote folder, which names its disk takes as one (probe_name_rules):
// on a server that tells every name apart, a tree without such names costs no
// request. On a server that takes the two as one, the name met first goes,
// and every later one is refused with the name it clashes with; a folder
// refused so refuses everything below it.
class NameClashes {
 public:
  // Told an empty text when the file may go, otherwise why it may not.
  using Settled = std::function<void(const std::string& refusal)>;

  explicit NameClashes(std::string remote_dir);
  ~NameClashes();
  NameClashes(const NameClashes&) = delete;
  NameClashes& operator=(const NameClashes&) = delete;

  // The session (and its folders) the questions go to from now on; before the
  // first file. With `hold_lost_probes`, a question the session's loss cut
  // off waits, as do the files that depend on it, and is asked again of the
  // next session given here; without, the loss answers it as any other
  // failure: the files that depend on it are refused.
  void use(SftpSession& sftp, RemoteFolders& folders, bool hold_lost_probes);

  // A folder the walk goes into; every folder on the way to a file comes
  // before it, in the walk's order.
  void add_folder(const LocalEntry& folder);

  // A file about to be sent. `settled` is told at once when nothing can clash,
  // otherwise from inside the session's wait_for_answers, once the server has
  // told. Keep this object until it has been told.
  void add_file(const LocalEntry& file, Settled settled);

  // How many keys of names (folded, or as the server takes them) were made so
  // far: what the work grows with, about three a name at most, however many
  // of a folder's names fold alike.
  std::size_t name_keys_made() const { return keys_made_; }

 private:
  struct Verdict;
  struct Folder;
  std::shared_ptr<Folder> parent_of(const LocalEntry& entry);
  std::shared_ptr<Verdict> check(const std::shared_ptr<Folder>& folder, const std::string& name);
  void index(Folder& folder, const std::string& name);
  void wait_all(std::vector<std::shared_ptr<Verdict>> verdicts, std::size_t next, Settled settled);
  // Asks the server what it does with names in `folder`.
  void probe(const std::shared_ptr<Folder>& folder);

  SftpSession* sftp_ = nullptr;
  RemoteFolders* folders_ = nullptr;
  bool hold_lost_probes_ = false;
  // Folders whose question a lost session cut off, to be asked again.
  std::vector<std::shared_ptr<Folder>> lost_probes_;
  // The local folder, then each folder down to the walk's place. A folder the
  // walk has left stays as long as a question about its names is open.
  std::vector<std::shared_ptr<Folder>> way_;
  std::size_t keys_made_ = 0;
};

}  // namespace respaldo
