// What the status line shows while files are sent (base/status_line.h): the
// file, or what the run waits for, the files done and the bytes sent so far,
// the rate, and for a large file its own share and the time it still takes.
// Nothing at all, and no cost beyond a test, when the error stream is not a
// terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/status_line.h"

namespace respaldo {

// Bytes per second over the last seconds: steady from one update to the next,
// and, unlike the run's average since its start, as fast as the connection is
// now. A time left worked out from it is believable.
class RecentRate {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kWindow{10};

  // The count of bytes so far, at `time` (never earlier than the last one).
  void sample(time_point time, std::uint64_t bytes);
  // 0 until the samples span a second.
  double bytes_per_second() const;
  void clear() { samples_.clear(); }

 private:
  std::deque<std::pair<time_point, std::uint64_t>> samples_;
};

// What the run is doing about the file shown.
enum class UploadActivity {
  kSending,        // reading it (or others) and sending
  kFlushing,       // all sent, waiting for the server to write it to disk
  kClosing,        // all sent, waiting for the server to close it
  kRenaming,       // checked, waiting for the server to put it in place
  kWaiting,        // waiting for the server's answers before it can go on
};

// Everything the upload's status line says.
struct UploadStatus {
  UploadActivity activity = UploadActivity::kSending;
  std::string name;  // printable
  std::uint64_t file_size = 0;
  std::uint64_t file_bytes = 0;  // of it, read to be sent
  double file_bytes_per_second = 0;  // recent, 0 when not known
  std::uint64_t files_done = 0;
  std::optional<std::uint64_t> files_total;  // once the whole folder was walked
  std::uint64_t run_bytes = 0;
  double run_bytes_per_second = 0;  // recent, 0 when not known
};

// The status text in at most `columns`. The name loses its start first; what
// is said about it goes, least telling part first (the rate, the bytes, the
// count of files, the time left), rather than be cut, so that a number never
// shows with digits missing. The share of a large file goes last.
std::string upload_progress_text(const UploadStatus& status, std::size_t columns);

class UploadProgress {
 public:
  UploadProgress();
  ~UploadProgress();
  UploadProgress(const UploadProgress&) = delete;
  UploadProgress& operator=(const UploadProgress&) = delete;

  bool enabled() const { return enabled_; }
  // The file to show from now on, by its printable name and size, with the
  // bytes of it already read to be sent. Several files may be on their way at
  // once; the line names the oldest.
  void start_file(std::string name, std::uint64_t size, std::uint64_t sent = 0);
  // Bytes read to be sent, of the file shown or of another.
  void add(std::uint64_t bytes, bool of_file_shown = true);
  // A file settled (verified or failed); and the count of all the files, once
  // the walk has seen them all.
  void file_done();
  void all_files_seen(std::uint64_t total);
  // What the run does about the file shown. A wait that may be long shows at
  // once (the file is large, or the last wait lasted): the line is not drawn
  // again until something arrives. A short one shows only once it lasts.
  void set_activity(UploadActivity activity);

  // Files at least this large get their own share and time left shown.
  static constexpr std::uint64_t kLargeFile = 16 * 1024 * 1024;

 private:
  void draw_if_due(bool now);

  bool enabled_;
  UploadStatus status_;
  RecentRate run_rate_;
  RecentRate file_rate_;
  StatusLinePace pace_;
  std::chrono::steady_clock::time_point waiting_since_;
  bool last_wait_was_long_ = false;
  UploadActivity shown_activity_ = UploadActivity::kSending;
  bool drawn_ = false;
};

}  // namespace respaldo
