// The counts of a run as it goes, and its first failure, whether or not a log
// is kept: what a notice of a night that went wrong tells (see notice.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "run/run_observer.h"

namespace respaldo {

struct RunCounts {
  std::uint64_t files_sent = 0;
  std::uint64_t files_not_sent = 0;       // "✗ Error subiendo" and "✗ Error de tamaño": files and folders
  std::uint64_t files_held_back = 0;      // left for a later run, by the upload or the clean-up
  std::uint64_t files_deleted = 0;
  std::uint64_t entries_not_deleted = 0;  // "✗ Error borrando": files and folders
};

class RunTally : public RunObserver {
 public:
  // Passes everything it is told on to `next` too, when given (the log).
  explicit RunTally(RunObserver* next = nullptr) : next_(next) {}
  void pass_on_to(RunObserver* next) { next_ = next; }

  void file_sent(const std::string& relative, std::uint64_t size, const SentCheck& how) override;
  void file_failed(const std::string& relative, std::optional<std::uint64_t> size,
                   const std::string& reason) override;
  void file_held_back(const std::string& relative, std::optional<std::uint64_t> size,
                      const std::string& reason) override;
  void file_deleted(const std::string& relative, std::uint64_t size) override;
  void file_kept(const std::string& relative) override;
  void deletion_failed(const std::string& relative, std::optional<std::uint64_t> size,
                       const std::string& reason) override;
  void deletion_held_back(const std::string& relative, std::uint64_t size, const std::string& reason) override;
  void local_folder_missing(const std::string& folder) override;
  void resume_off(const std::string& why) override;
  void trial_removed(const std::string& text) override;
  void connection(int number, const std::string& what) override;

  // A failure that ended the run, as the error stream says it.
  void run_failed(const std::string& description);

  const RunCounts& counts() const { return counts_; }
  // The first failure of the run, as the log says it ("not sent a/b.sql:
  // ..."), printable; empty when there was none.
  const std::string& first_failure() const { return first_failure_; }

 private:
  void failed(const std::string& text);

  RunObserver* next_;
  RunCounts counts_;
  std::string first_failure_;
};

}  // namespace respaldo
