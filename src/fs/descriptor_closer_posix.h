// POSIX only: descriptors closed on threads of their own, for closes that do
// slow work in the kernel (the last close of a deleted file is where the file
// system frees it).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace respaldo {

class DescriptorCloser {
 public:
  // `threads` close at once; at most `waiting` descriptors wait for them, and
  // close_later waits while that many do: each still counts against the
  // process's limit of open files, which the work that hands them over needs
  // too. The threads start with the first descriptor.
  DescriptorCloser(std::size_t threads, std::size_t waiting);
  // Closes every descriptor it was given before it returns.
  ~DescriptorCloser();
  DescriptorCloser(const DescriptorCloser&) = delete;
  DescriptorCloser& operator=(const DescriptorCloser&) = delete;

  // Takes over `fd` and closes it soon. Where no thread could be started, it
  // closes it at once.
  void close_later(int fd);

 private:
  void start();
  void close_waiting();

  const std::size_t thread_count_;
  const std::size_t waiting_limit_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<int> waiting_;
  bool ending_ = false;
  bool started_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace respaldo
