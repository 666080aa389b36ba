#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "fs/file_reader.h"
#include "fs/local_walk.h"
#include "fs/path_text.h"
#include "fs/verified_list.h"
#include "sftp/sftp_session.h"
#include "transfer/admission.h"

namespace respaldo {

class ResumeRecords;

// How a file's copy was sent and found to be the file's, for the record.
struct SentCheck {
  CopyCheck check = CopyCheck::kSize;
  // The server refused to LSTAT the copy's name: the open file's size vouched.
  bool size_of_open_file = false;
  // Where the copy went on from a part a cut run left; 0 when it was written
  // from its first byte.
  std::uint64_t continued_from = 0;
  // The server refused the copy in ranges through several sessions, and it
  // went again whole through one.
  bool sent_again_in_one_session = false;
};

// Told of each file's outcome when its line is printed, in the same order:
// for a record kept beside the lines, which name a file by its name alone.
// `relative` is the path below the local folder with "/" between the names
// (UTF-8, as it came, not made printable); `size` the local file's size when
// it was read. Must not throw: the upload does not stop for its record.
class UploadObserver {
 public:
  virtual ~UploadObserver() = default;
  virtual void file_sent(const std::string& relative, std::uint64_t size, const SentCheck& how) = 0;
  // A file, or a folder that could not be listed (no size then).
  virtual void file_failed(const std::string& relative, std::optional<std::uint64_t> size,
                           const std::string& reason) = 0;
  // A file left for a later run, not failed: another program is writing it,
  // or it was modified too recently (HeldBack).
  virtual void file_held_back(const std::string& relative, std::optional<std::uint64_t> size,
                              const std::string& reason) = 0;
};

struct UploadOptions {
  // Files whose requests may be on their way at once. One gives the strict
  // one-file-after-another order; more hide the round trips and the server's
  // flush of each copy behind one another.
  std::size_t files_in_flight = 64;
  // A file modified less than this long before the walk reached it is left
  // for a later run: a job may still be filling it. Zero sends every file.
  std::chrono::seconds min_age{0};
  // The same for a file of which it cannot be told whether another program
  // has it open for writing (LocalFileReader::writers_unseen), where it is
  // longer than min_age: its age is the only sign that nobody writes it.
  std::chrono::seconds min_age_writers_unseen{0};
  // Told of every file's outcome; none when null.
  UploadObserver* observer = nullptr;
  // Whether the session flushes each copy (SftpOptions::fsync): what the
  // status line says the run waits for at the end of each file.
  bool fsync = true;
  // Where the lengths of copies confirmed on the server's disk are written
  // down, so that a copy a cut run left can go on where it stopped; null: every
  // copy starts from its first byte and is flushed only at its end.
  ResumeRecords* resume = nullptr;
  // With `resume`: the bytes between flushes of a copy on its way.
  std::uint64_t flush_every = kDefaultFlushEvery;
  static constexpr std::uint64_t kDefaultFlushEvery = 32 * 1024 * 1024;
  // Where the blocks read back of a part are drawn from: a new one each run.
  std::uint64_t check_seed = 0;
  // What each copy is checked for before it is put in place.
  VerifyMode verify = VerifyMode::kSize;
};


// How many files may be in flight on `sftp`: the wish, but never more than the
// server keeps open at once, and at least one.
std::size_t files_in_flight_for(const SftpSession& sftp, std::size_t wanted);

// The upload of the local folder as upload_directory() does it, over one
// session after another. A session that is lost midway (SftpSession::lost())
// fails none of the files it cut off: they wait, without a line, and go again
// over the next session given, a copy written in part going on from its record
// (UploadOptions::resume); the walk goes on where it was. So each file still
// gets exactly one line in the whole upload, in the walk's order.
// What the upload's lines came to, beside the verified list.
struct UploadCounts {
  std::size_t failed = 0;     // "✗" lines: files, and folders that could not be listed
  std::size_t held_back = 0;  // "↻ Aplazado" lines: files left for a later run
};

class UploadOverSessions {
 public:
  // The folder the run locked (FolderLock::folder()), walked from the first
  // go_on() on.
  UploadOverSessions(const LocalFolder& local, std::string remote_dir, Console& out,
                     const UploadOptions& options = {});
  // The folder `local_dir` names, opened when the walk reaches it.
  UploadOverSessions(const std::string& local_dir, std::string remote_dir, Console& out,
                     const UploadOptions& options = {});
  ~UploadOverSessions();
  UploadOverSessions(const UploadOverSessions&) = delete;
  UploadOverSessions& operator=(const UploadOverSessions&) = delete;

  // Goes on over `sftp`, which it holds until it returns: makes sure the
  // remote folder exists (until it once did), sends every file not settled
  // yet, and once every file has its line, looks once more at the copy of
  // every file verified over an earlier session (an LSTAT of its name, which
  // must show a regular file of the file's size; one that does not gets a
  // "✗ Error subiendo" line and leaves the verified list). Returns true then,
  // and false when `sftp` was lost first, with every request of it ended;
  // nothing is printed for the files it cut. With `last_session`, a lost
  // session is a failure like any other: the files it cut fail on their
  // lines, and every later one, as upload_directory() has it, and the copies
  // of earlier sessions stay as they were (no close of a lost session
  // succeeds, so the clean-up does not run). Throws as upload_directory()
  // does.
  bool go_on(SftpSession& sftp, bool last_session);

  // The verified list, in the walk's order, once go_on() returned true.
  VerifiedList verified();
  // The lines so far, counted.
  UploadCounts counts() const;

 private:
  class State;
  std::unique_ptr<State> state_;
};

// Sends every regular file below the local folder to the same relative place
// below `remote_dir` (never the folder's own lock file, see
// is_folder_lock_file), and checks each copy's size. Prints one line per file,
// and one per folder that could not be listed, in the walk's order whatever
// order the server's answers come in; a file's or a folder's own failure is
// reported on its line and the walk goes on. A file still being written, or
// too recently modified, is no failure: its line ("↻ Aplazado NAME: ...")
// says it is left for a later run. Up to `options.files_in_flight` files are
// on their way at once, each with its own requests in the order one file alone
// would have them. Throws when the remote folder cannot be made to exist or an
// error line cannot be written; an interruption passes through at once, and
// then no file still on its way is verified.
//
// A run passes the folder it locked (FolderLock::folder()): the walk starts
// from that open folder, and one that was not there sends nothing.
VerifiedList upload_directory(SftpSession& sftp, const LocalFolder& local, const std::string& remote_dir,
                              Console& out, const UploadOptions& options = {});
// The same for the folder `local_dir` names, opened when the walk reaches it.
VerifiedList upload_directory(SftpSession& sftp, const std::string& local_dir, const std::string& remote_dir,
                              Console& out, const UploadOptions& options = {});

}  // namespace respaldo
