// A file the walk found, opened to be sent: read through the folder it was
// listed in, with the checks that keep a file another program still writes
// from going, and what tells afterwards whether it stayed the file it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fs/local_walk.h"

namespace respaldo {

// A local file open for reading; closed when the object goes.
class LocalFileReader {
 public:
  // Reads a stamp from the open file. Throws Failure with the cause.
  LocalStamp stamp() const;
  // Whether the entry's name in its folder still names this very file.
  bool still_has_its_name() const;
  // Fills up to `size` bytes; returns how many, 0 at the end. Throws Failure.
  size_t read(char* buffer, size_t size);
  // Goes back to the first byte, for a file sent once more. Throws Failure.
  void rewind();
  // The next read() starts at byte `offset`: where a copy cut earlier goes on.
  // Throws Failure.
  void seek(std::uint64_t offset);
  // Fills up to `size` bytes from byte `offset`, for comparing with what the
  // server holds; not told to the read observer, and where the next read()
  // starts is unspecified afterwards (seek() sets it). Returns how many, fewer
  // only at the end. Throws Failure.
  size_t read_at(std::uint64_t offset, char* buffer, size_t size);
  // read_at() of bytes to send, told to the read observer as read() is: a
  // file sent in ranges, each from its own place. Throws Failure.
  size_t read_to_send_at(std::uint64_t offset, char* buffer, size_t size);
  // Told how many bytes each read gave, for a progress display.
  void on_each_read(std::function<void(std::size_t)> observer) { read_observer_ = std::move(observer); }
  // Why it could not be told, when the file was opened, whether another
  // program has it open for writing (Linux: no lease could be taken on it,
  // see open_local_file); empty when it could be, as on Windows it always
  // can. A writer of such a file shows only in its stamps.
  const std::string& writers_unseen() const { return writers_unseen_; }

  ~LocalFileReader();
  LocalFileReader(LocalFileReader&& other) noexcept;
  LocalFileReader& operator=(LocalFileReader&&) = delete;
  LocalFileReader(const LocalFileReader&) = delete;
  LocalFileReader& operator=(const LocalFileReader&) = delete;

 private:
  friend std::optional<LocalFileReader> open_local_file(const LocalEntry& entry);
  LocalFileReader(OpenFolderPtr folder, std::filesystem::path name);

  // The open file as the platform holds it, defined by the platform's file;
  // null until open_local_file has opened it, and once moved from.
  struct OpenFile;

  OpenFolderPtr folder_;
  std::filesystem::path name_;
  LocalStamp opened_;  // when it was opened: which file it is
  std::function<void(std::size_t)> read_observer_;
  std::string writers_unseen_;
  std::unique_ptr<OpenFile> file_;
};

// Opens an entry of the walk for reading through the folder it was listed in:
// a regular file, or what a link there points to when that is a regular file.
// Nullopt for anything else (folders, links to folders, broken links, pipes)
// and for a file that is gone since it was listed. Throws Failure "cannot open
// the file for reading: cause" when it is there but cannot be opened, and
// HeldBack kOpenForWriting (fs/open_for_writing.h) when another program has it
// open for writing (a dump still being written): what the copy would lack
// comes later. Linux tells that by a read lease, taken and given back at once;
// where none can be taken (a file of another owner without CAP_LEASE, a file
// system without leases) the file is opened as any other, and the reader's
// writers_unseen() says why nothing could be told. Windows tells it by a
// second open that shares no writing, which a writer's handle refuses, and
// needs no privilege for it. Neither keeps a writer out while the file is
// sent: what it changes shows in the stamps compared after the transfer.
std::optional<LocalFileReader> open_local_file(const LocalEntry& entry);

// Whether open_local_file may read the entry as a file: a regular file, or a
// link (or an entry the listing gave no type for) that leads to one.
bool may_be_read_as_file(const LocalEntry& entry);

}  // namespace respaldo
