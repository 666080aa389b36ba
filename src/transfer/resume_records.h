// Where a copy that a cut run left unfinished can go on from. While a large
// file is sent, each length the server confirmed on its disk is written down
// in a small record on this computer, with which local file it is (device and
// file id, size, modification time); the next run goes on from there only for
// that very file version, the same server and the same copy, and only after
// the server showed the part holds those bytes (see UploadPlan). Nothing is
// kept in the local folder or sent to the server.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fs/local_walk.h"
#include "fs/private_folder.h"
#include "sftp/sftp_session.h"

namespace respaldo {

// The per-user folder for the records: $XDG_STATE_HOME/respaldo, else
// ~/.local/state/respaldo; on Windows %LOCALAPPDATA%\respaldo. Empty when the
// environment names none of them.
std::filesystem::path default_state_folder();

class ResumeRecords {
 public:
  // `folder` holds the records (made, for its owner only, when the first is
  // written); `server` names the server and account ("user@host:port"), so that
  // the record of a copy on another server is never used. Opens the folder
  // when it is there, and lists it once, so that files without a record cost
  // nothing more. A folder another account owns or may change is never used
  // (what it holds could make a run go on from a part of another file):
  // throws UntrustedFolder (fs/private_folder.h), or Failure when it cannot
  // be opened or listed.
  ResumeRecords(std::filesystem::path folder, std::string server);
  ~ResumeRecords();
  ResumeRecords(ResumeRecords&&) noexcept;
  ResumeRecords& operator=(ResumeRecords&&) = delete;

  // The length the server confirmed on its disk for the copy written to
  // `remote` (its temporary name) of the local file with `stamp`; nullopt when
  // there is no record for that server and copy, or it is of another file or
  // of another version of it, or it cannot be read.
  std::optional<std::uint64_t> flushed_length(const std::string& remote, const LocalStamp& stamp) const;

  // Writes down (a new file, then renamed over the old one) that `flushed`
  // bytes of the copy at `remote` of the file with `stamp` are on the
  // server's disk; 0 forgets the copy's record. A folder that is not there
  // yet is made first, and judged as the constructor judges one. Throws
  // Failure (UntrustedFolder among them).
  void record(const std::string& remote, const LocalStamp& stamp, std::uint64_t flushed);

  // Removes the copy's record, if there is one. Never throws: a record left
  // behind is never used for another file version.
  void forget(const std::string& remote) noexcept;

  // The record's file for a copy: named by a digest of the server and path.
  std::filesystem::path file_for(const std::string& remote) const;

  // What a run learned of the server that later runs act on, kept in the
  // same folder, one small file each; a fact is never forgotten.
  enum class ServerFact {
    // A run put a previous copy aside (NAME.respaldo-prev) there: a run cut
    // at the wrong moment may have left one, which a later run removes once
    // the name holds its new copy. A server no run moved a copy aside on is
    // spared that request for every file.
    kAsideCopiesMade,
    // The server refused a copy written in ranges through several sessions
    // (it takes one handle's writes in order only): later runs send each
    // copy there through one session from the start.
    kRangesRefused,
  };
  // Whether a run noted `fact` of this server. Costs nothing: the folder was
  // listed when it was opened, and the facts' names made then.
  bool knows(ServerFact fact) const;
  // Writes `fact` down, as record() writes a record. Throws Failure.
  void note(ServerFact fact);
  // The file that holds `fact` once noted: removing it makes runs forget it.
  std::filesystem::path fact_file(ServerFact fact) const;

 private:
  std::filesystem::path folder_;
  std::unique_ptr<PrivateFolder> opened_;  // null until the folder is there
  std::string server_;
  std::set<std::string> present_;  // record names found at the start, and written since
  std::array<std::string, 2> fact_names_;  // by ServerFact
};

// What is read back of a part before a copy goes on from `continue_at`: the
// last MiB before it (all of it when shorter), and kSampledBlocks blocks of
// kSampledBlockSize, one at a place drawn from `seed` within each of
// kSampledBlocks equal stretches of what lies before that MiB. Sorted, not
// overlapping.
inline constexpr std::uint64_t kCheckedTail = 1024 * 1024;
inline constexpr std::uint64_t kSampledBlocks = 16;
inline constexpr std::uint64_t kSampledBlockSize = 64 * 1024;
std::vector<ByteRange> ranges_to_check(std::uint64_t continue_at, std::uint64_t seed);

// The seed of one copy's blocks in a run whose seed is `run_seed`: files of
// the same run are sampled at different places.
std::uint64_t check_seed_for(std::uint64_t run_seed, const std::string& remote);

}  // namespace respaldo
