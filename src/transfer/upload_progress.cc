#include "transfer/upload_progress.h"

#include <cstdio>

#include "base/status_line.h"

namespace respaldo {
namespace {

// Redrawn at most this often: a person reads no faster, and a terminal that
// scrolls slowly must not slow the run.
constexpr std::chrono::milliseconds kRedrawInterval{250};

std::string amount(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

}  // namespace

std::string upload_progress_text(const std::string& name, std::uint64_t run_bytes, double bytes_per_second,
                                 std::uint64_t file_bytes, std::uint64_t file_size, std::size_t columns) {
  const std::string start = "Sending ";
  std::string end = "  " + amount(static_cast<double>(run_bytes)) + " sent, " + amount(bytes_per_second) + "/s";
  if (file_size >= UploadProgress::kLargeFile) {
    const auto percent = file_bytes >= file_size ? 100 : file_bytes * 100 / file_size;
    end += ", this file " + std::to_string(percent) + "%";
  }
  const std::size_t fixed = text_columns(start) + text_columns(end);
  const std::size_t name_columns = text_columns(name);
  if (fixed + name_columns <= columns) return start + name + end;
  // Keep the end of the name, which tells files in one folder apart.
  const std::string cut_mark = "\u2026";
  const std::size_t room = columns > fixed + 1 ? columns - fixed - 1 : 0;
  std::size_t skip = name_columns - room;
  std::size_t at = 0;
  while (at < name.size()) {
    if ((static_cast<unsigned char>(name[at]) & 0xc0) != 0x80) {
      if (skip == 0) break;
      --skip;
    }
    ++at;
  }
  return start + cut_mark + name.substr(at) + end;
}

UploadProgress::UploadProgress() : enabled_(status_line_enabled()), started_(Clock::now()) {}

UploadProgress::~UploadProgress() {
  if (drawn_) erase_status_line();
}

void UploadProgress::start_file(std::string name, std::uint64_t size, std::uint64_t sent) {
  if (!enabled_) return;
  name_ = std::move(name);
  file_size_ = size;
  file_bytes_ = sent;
  // The first file shows at once; later ones when the line is due.
  draw_if_due(!drawn_);
}

void UploadProgress::add(std::uint64_t bytes, bool of_file_shown) {
  if (!enabled_) return;
  if (of_file_shown) file_bytes_ += bytes;
  run_bytes_ += bytes;
  draw_if_due(false);
}

void UploadProgress::draw_if_due(bool now) {
  const auto time = Clock::now();
  if (!now && drawn_ && time - last_drawn_ < kRedrawInterval) return;
  const double seconds = std::chrono::duration<double>(time - started_).count();
  const double rate = seconds > 0 ? static_cast<double>(run_bytes_) / seconds : 0;
  show_status_line(upload_progress_text(name_, run_bytes_, rate, file_bytes_, file_size_, status_line_columns() - 1));
  last_drawn_ = time;
  drawn_ = true;
}

}  // namespace respaldo
