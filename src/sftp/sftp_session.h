// The narrow view of the SFTP session that the run and the transfer work
// through. The real one speaks to the server through our own SFTP client
// (sftp_client.h); tests put recording fakes in its place.
//
// Requests are started without waiting for their answers, so that many can be
// on their way at once in the one session; each one's outcome is handed to its
// callback later, from inside wait_for_answers(), never from inside a start_*
// call. A server answers in the order it was asked, but the outcomes of
// different requests may come in any order. The blocking forms (stat, mkdir,
// upload, posix_rename) start one request and wait for it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sftp/sftp_failure.h"

namespace respaldo {

class LocalFileReader;

// What a name on the server is, from the type bits of its permissions. A link
// shows only where the name was asked of without following it (LSTAT).
enum class RemoteType { kUnknown, kFolder, kFile, kLink, kOther };

struct RemoteAttributes {
  // Absent when the server's answer carried no size.
  std::optional<std::uint64_t> size;
  // kUnknown when the answer carried no permissions.
  RemoteType type = RemoteType::kUnknown;
  // The last change, in seconds since 1970 (UTC); absent when the answer
  // carried no times.
  std::optional<std::int64_t> modified{};
};

// One name a folder listing gave, with what the server told of it there (of
// the name itself: a link is not followed).
struct RemoteEntry {
  std::string name;
  RemoteAttributes attributes;
};

// How an upload creates its copy.
enum class CreateMode {
  kCreateOrReplace,  // a file of that name is truncated and written over
  kCreateNew,        // exclusively: fails where the name exists, even as a link
};

// Bytes [offset, offset + length) of a file.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// What a copy is checked for before it counts as the file's. Whatever the
// mode, the copy's name must hold a regular file (never a link) of the size
// the server reports.
enum class VerifyMode {
  kSize,     // its size
  kContent,  // and its bytes: by the server's digests where it answers for
             // them (check-file-name), otherwise by reading the copy back
  kAuto,     // its bytes where the server answers for digests, its size elsewhere
};

// How a copy's content was found to be the file's, beyond its size.
enum class CopyCheck {
  kSize,          // not beyond its size (and its name's type)
  kEmpty,         // nothing beyond its size: it holds no byte
  kServerDigest,  // the server's SHA-256 of each MiB equals that of the bytes sent
  kReadBack,      // read back, each MiB's SHA-256 equal to that of the bytes sent
};

// How an upload goes about its copy beyond the plain create.
struct UploadPlan {
  CreateMode mode = CreateMode::kCreateNew;
  // Where an earlier, cut upload of the same local file left a part that is
  // known to have been flushed up to `continue_at`: the copy goes on from there
  // instead of from 0, but only once the server shows that the name holds a
  // regular file (LSTAT, never following a link) at least that long and no
  // longer than the local file, and the `check` ranges (all below
  // `continue_at`) read back through the very handle the rest is written to
  // equal the local file's bytes there. Anything else starts the copy over
  // from 0 as `mode` says. 0: no continuing.
  std::uint64_t continue_at = 0;
  std::vector<ByteRange> check;
  // The open copy is flushed to the server's disk (fsync@openssh.com, where it
  // is offered and flushing is on) each time this many more bytes were
  // written, and `on_flushed` is told the length the server then confirmed,
  // in order; told 0 when the part could not be continued and the copy starts
  // over. 0: only the flush before the close.
  std::uint64_t flush_every = 0;
  std::function<void(std::uint64_t)> on_flushed;
  // What the copy is checked for once it is closed.
  VerifyMode verify = VerifyMode::kSize;
  // The copy goes through one session even where it is large enough to go
  // in ranges through several: the server refused a copy in ranges before.
  bool in_one_session = false;
};

// The SFTP extensions that change how a run goes, as the server offered them.
struct SftpExtensions {
  bool fsync = false;         // fsync@openssh.com: each copy flushed to disk
  bool posix_rename = false;  // posix-rename@openssh.com: a copy replaced whole
  bool limits = false;        // limits@openssh.com: the server's request sizes
  // The most files the server keeps open for one session, from
  // limits@openssh.com; 0 when it names no limit.
  std::uint64_t open_handles_limit = 0;
  // check-file-name answered: the server hashes a copy itself, so its content
  // is checked without reading it back. Servers do not always name it among
  // their extensions (ProFTPD does not at version 3): the session asks.
  bool digests = false;
};

// What LSTAT found at a name.
struct NameSeen {
  enum class State {
    kNotTold,  // the server refused to say (or was not asked)
    kMissing,  // nothing is there
    kPresent,  // `attributes` is what is there
  };
  State state = State::kNotTold;
  RemoteAttributes attributes;
};

// How a request ended: `failure` holds the failure (SftpFailure with the
// server's status code when the server refused; Failure for anything else),
// or is null on success, when `attributes` holds what a stat or an upload got.
struct SftpOutcome {
  std::exception_ptr failure;
  RemoteAttributes attributes;
  // Of an upload: how its content was checked; and whether its attributes are
  // those of the open file because the server refused to LSTAT the name.
  CopyCheck check = CopyCheck::kSize;
  bool attributes_of_handle = false;
  // Of start_rename_and_look: what the names hold right after the rename.
  NameSeen target{};
  NameSeen source{};
  // Of an upload: the server refused to open the copy, so nothing of it was
  // written (a server at its limit of open files answers so, for one).
  bool open_refused = false;
  // Of an upload with a plan to continue: where the writing went on from; 0
  // when the copy was written from its start.
  std::uint64_t continued_at = 0;
  // Of an upload written in ranges: the server refused the first write of a
  // session that joined the copy, as a server does that takes no file written
  // through several handles at once. From the session pool, which then sends
  // the copy again whole through one session, the outcome is that second
  // copy's.
  bool ranges_refused = false;
  // Of a listing: the entries kept, in the server's order.
  std::vector<RemoteEntry> entries{};
};

// Which names of a listing to keep: a folder may hold far more than is of
// interest.
using RemoteNameFilter = std::function<bool(const std::string& name)>;

// Told how a request ended. It must not throw; it may start further requests.
using SftpDone = std::function<void(const SftpOutcome&)>;

class SftpSession {
 public:
  virtual ~SftpSession() = default;

  // SSH_FXP_STAT of `path`, sent exactly as given.
  virtual void start_stat(const std::string& path, SftpDone done) = 0;

  // SSH_FXP_LSTAT of `path`: what the name itself holds, a link as a link.
  virtual void start_lstat(const std::string& path, SftpDone done) = 0;

  // SSH_FXP_MKDIR of one directory, with no attributes: the server chooses the
  // permissions.
  virtual void start_mkdir(const std::string& path, SftpDone done) = 0;

  // SSH_FXP_RMDIR of one empty directory.
  virtual void start_rmdir(const std::string& path, SftpDone done) = 0;

  // Writes what is left to read of `local`, a file the caller opened and keeps
  // until `done` is told, to `remote`, created as `mode` says; flushes it to
  // the server's disk where asked and offered, closes it, then LSTATs its
  // name. The outcome holds what the server reports for the copy, and is a
  // success only when every one of those requests succeeded and the name
  // holds a regular file (a server that refuses the LSTAT of a name is asked
  // for the open file's instead, before the close; attributes_of_handle says
  // so). A name that holds anything else fails the upload, and a link there
  // (or any other non-folder) is removed, never followed. A file's own
  // requests go in that order; none waits for the answer to the one before,
  // since the server answers in order. The copy's content is checked as the
  // plan's `verify` asks, where the plan has one.
  virtual void start_upload(LocalFileReader& local, const std::string& remote, CreateMode mode, SftpDone done) = 0;

  // start_upload with a plan: a part continued where that is proven safe, and
  // flushes on the way. A session that cannot do either writes the copy from
  // its start as `plan.mode` says, flushing it only at its end, which is always
  // safe.
  virtual void start_planned_upload(LocalFileReader& local, const std::string& remote, UploadPlan plan,
                                    SftpDone done) {
    start_upload(local, remote, plan.mode, std::move(done));
  }

  // posix-rename@openssh.com of `from` to `to`, replacing a file at `to`.
  virtual void start_posix_rename(const std::string& from, const std::string& to, SftpDone done) = 0;

  // The rename of `from` to `to` (posix-rename@openssh.com when `posix`,
  // otherwise the plain rename), followed in the same session, without a wait,
  // by the LSTAT of `to` and of `from`: what each name holds once the server
  // carried the rename out, as it then says (`target`, `source`). Fails as the
  // rename does; the LSTATs never fail it.
  virtual void start_rename_and_look(const std::string& from, const std::string& to, bool posix,
                                     SftpDone done) = 0;

  // The plain SFTP rename of `from` to `to`, which servers refuse where `to`
  // exists (some as a failure, some as "file already exists").
  virtual void start_rename(const std::string& from, const std::string& to, SftpDone done) = 0;

  // SSH_FXP_REMOVE of one file; of a link, the link itself.
  virtual void start_remove(const std::string& path, SftpDone done) = 0;

  // Creates an empty file at `path` exclusively (an open that fails where the
  // name exists, even as a link, and never removes what is there) and closes
  // it at once, writing nothing: what shows that a folder takes new files.
  virtual void start_create_file(const std::string& path, SftpDone done) = 0;

  // Lists the folder `path` (OPENDIR, READDIR until the server says it has no
  // more, CLOSE): the outcome's entries are those whose names `keep` takes,
  // "." and ".." never among them.
  virtual void start_list(const std::string& path, RemoteNameFilter keep, SftpDone done) = 0;

  // Sends what was started and waits until at least one outcome was handed to
  // its callback; returns at once when nothing is outstanding. A connection
  // that fails ends every outstanding request with a failure. Only the user's
  // interruption leaves it by exception.
  virtual void wait_for_answers() = 0;

  // How many requests started here have not yet had their outcome handed over.
  virtual std::size_t outstanding() const = 0;

  // Why the session is lost, once its connection failed or the server stopped
  // answering it (a reset, a cut, the server's end of the channel or of the
  // connection, silence past its limit): every request it held has ended, or
  // ends in the next wait, with a failure, and every later one fails at once.
  // Nothing while it works, nothing for a session the run let go of itself
  // (abandon_requests), and nothing for one given up because the server sent
  // what makes no sense, which a new connection would not mend.
  virtual std::optional<std::string> lost() const { return std::nullopt; }

  // Forgets every outstanding request without telling its callback, so that
  // nothing the callbacks refer to is used any more; the session can take no
  // further request. For a caller that leaves before its requests end.
  virtual void abandon_requests() = 0;

  // Whether the server offers posix-rename@openssh.com, which moves a file over
  // another in one step: what lets a new copy replace the previous one only once
  // it is complete.
  virtual bool offers_posix_rename() const = 0;

  // What the server offered when the session opened.
  virtual SftpExtensions offered_extensions() const = 0;

  // Ends the SFTP session.
  virtual void close() = 0;

  // The blocking forms: start one request, wait for its outcome, throw its
  // failure.
  RemoteAttributes stat(const std::string& path);
  RemoteAttributes lstat(const std::string& path);
  void mkdir(const std::string& path);
  RemoteAttributes upload(LocalFileReader& local, const std::string& remote,
                          CreateMode mode = CreateMode::kCreateOrReplace);
  void posix_rename(const std::string& from, const std::string& to);
  void rename(const std::string& from, const std::string& to);
  void rmdir(const std::string& path);
  void remove(const std::string& path);
  void create_file(const std::string& path);
  std::vector<RemoteEntry> list(const std::string& path, RemoteNameFilter keep);

 private:
  SftpOutcome wait_for_outcome(const std::function<void(SftpDone)>& start);
  RemoteAttributes wait_for(const std::function<void(SftpDone)>& start);
};

// Whether a request's failure is the server's answer that no such file exists.
bool is_no_such_file(std::exception_ptr failure);

// Whether a request's failure is a refusal with one of the SFTP status codes
// `statuses`.
bool is_refusal_with(std::exception_ptr failure, std::initializer_list<unsigned long> statuses);

}  // namespace respaldo
