#include "fs/descriptor_closer_posix.h"

#include <csignal>
#include <pthread.h>
#include <system_error>
#include <unistd.h>

namespace respaldo {

DescriptorCloser::DescriptorCloser(std::size_t threads, std::size_t waiting)
    : thread_count_(threads), waiting_limit_(waiting > 0 ? waiting : 1) {}

DescriptorCloser::~DescriptorCloser() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  // What no thread took (none could be started) is closed here.
  for (const int fd : waiting_) ::close(fd);
}

void DescriptorCloser::start() {
  started_ = true;
  // The threads take no signals: the user's interruption, and anything else
  // sent to the process, stays with the threads that watch for it.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    for (std::size_t i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { close_waiting(); });
  } catch (const std::system_error&) {
    // Fewer threads, or none: close_later closes in place then.
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void DescriptorCloser::close_later(int fd) {
  if (fd < 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_) start();
  if (threads_.empty()) {
    lock.unlock();
    ::close(fd);
    return;
  }
  room_.wait(lock, [this] { return waiting_.size() < waiting_limit_; });
  waiting_.push_back(fd);
  lock.unlock();
  work_.notify_one();
}

void DescriptorCloser::close_waiting() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // ending, and nothing left
    const int fd = waiting_.front();
    waiting_.pop_front();
    lock.unlock();
    room_.notify_one();
    ::close(fd);
    lock.lock();
  }
}

}  // namespace respaldo
