// What the status line shows while files are sent (base/status_line.h): the
// file, the bytes sent so far in the run, the rate, and for a large file its
// own share. Nothing at all, and no cost beyond a test, when the error stream
// is not a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace respaldo {

// The status text, cut to `columns`: the name (already printable) loses its
// start first, so that what is said about it stays whole.
std::string upload_progress_text(const std::string& name, std::uint64_t run_bytes, double bytes_per_second,
                                 std::uint64_t file_bytes, std::uint64_t file_size, std::size_t columns);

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

  // Files at least this large get their own share shown.
  static constexpr std::uint64_t kLargeFile = 16 * 1024 * 1024;

 private:
  using Clock = std::chrono::steady_clock;
  void draw_if_due(bool now);

  bool enabled_;
  std::string name_;
  std::uint64_t file_size_ = 0;
  std::uint64_t file_bytes_ = 0;
  std::uint64_t run_bytes_ = 0;
  Clock::time_point started_;
  Clock::time_point last_drawn_;
  bool drawn_ = false;
};

}  // namespace respaldo
