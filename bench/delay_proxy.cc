// A TCP forwarder on 127.0.0.1 that makes a loopback link look long: every
// chunk read from either side is held for a fixed time before it is written
// to the other side. Reading goes on while chunks wait, so the link keeps its
// throughput and only gains latency (like a fast line with a long round trip).
//
// usage: delay_proxy TARGET_PORT DELAY_MS [MAX_SECONDS]
//
// Listens on a free 127.0.0.1 port and prints that port on stdout, then
// forwards each accepted connection to 127.0.0.1:TARGET_PORT. Exits by itself
// after MAX_SECONDS (default 6 hours), when its parent dies, or on SIGTERM.
//
// Build: g++ -std=c++20 -O2 -pthread delay_proxy.cc -o delay_proxy

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Bytes one direction may hold while they wait; past this the reader stops
// reading, so a stalled receiver cannot make the proxy grow without bound.
// SSH's own flow-control windows keep real traffic far below it.
constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
constexpr std::size_t kChunkBytes = 64 * 1024;

struct Chunk {
  Clock::time_point due;
  std::vector<char> data;  // empty: the sender closed its side
};

// One direction of one connection: a reader thread fills the queue, a writer
// thread drains it in order, each chunk no earlier than its due time.
class Direction {
 public:
  Direction(int from, int to, std::chrono::milliseconds delay)
      : from_(from), to_(to), delay_(delay) {}

  void read_loop() {
    std::vector<char> buffer(kChunkBytes);
    for (;;) {
      ssize_t n = ::read(from_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      std::unique_lock lock(mutex_);
      if (n <= 0) {
        queue_.push_back({Clock::now() + delay_, {}});
        changed_.notify_all();
        return;
      }
      space_.wait(lock, [&] { return queued_ < kMaxQueuedBytes || failed_; });
      if (failed_) {
        queue_.push_back({Clock::now(), {}});
        changed_.notify_all();
        return;
      }
      queue_.push_back({Clock::now() + delay_,
                        std::vector<char>(buffer.begin(), buffer.begin() + n)});
      queued_ += static_cast<std::size_t>(n);
      changed_.notify_all();
    }
  }

  void write_loop() {
    for (;;) {
      Chunk chunk;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty(); });
        chunk = std::move(queue_.front());
        queue_.pop_front();
        queued_ -= chunk.data.size();
        space_.notify_all();
      }
      std::this_thread::sleep_until(chunk.due);
      if (chunk.data.empty()) {
        ::shutdown(to_, SHUT_WR);
        return;
      }
      if (!write_all(chunk.data)) {
        // The receiver is gone: end the whole connection, which wakes the
        // readers of both directions (their reads return 0).
        fail();
        ::shutdown(from_, SHUT_RDWR);
        ::shutdown(to_, SHUT_RDWR);
        drain_until_end();
        return;
      }
    }
  }

 private:
  bool write_all(const std::vector<char>& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(to_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void fail() {
    std::lock_guard lock(mutex_);
    failed_ = true;
    space_.notify_all();
  }

  // After a failure the reader still ends with its end-of-stream chunk (its
  // socket was shut down, or it sees the failure); wait for that chunk so the
  // reader is never left waiting for space.
  void drain_until_end() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty(); });
      bool end = queue_.front().data.empty();
      queued_ -= queue_.front().data.size();
      queue_.pop_front();
      if (end) return;
    }
  }

  int from_;
  int to_;
  std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable space_;
  std::deque<Chunk> queue_;
  std::size_t queued_ = 0;
  bool failed_ = false;
};

void set_nodelay(int fd) {
  // Without this, Nagle's algorithm would hold small SSH packets back on top
  // of the intended delay.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connect_target(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  set_nodelay(fd);
  return fd;
}

void serve(int client, int target_port, std::chrono::milliseconds delay) {
  set_nodelay(client);
  int server = connect_target(target_port);
  if (server < 0) {
    ::close(client);
    return;
  }
  auto up = std::make_unique<Direction>(client, server, delay);
  auto down = std::make_unique<Direction>(server, client, delay);
  std::thread up_reader([&] { up->read_loop(); });
  std::thread up_writer([&] { up->write_loop(); });
  std::thread down_reader([&] { down->read_loop(); });
  std::thread down_writer([&] { down->write_loop(); });
  up_reader.join();
  up_writer.join();
  down_reader.join();
  down_writer.join();
  ::close(client);
  ::close(server);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s TARGET_PORT DELAY_MS [MAX_SECONDS]\n", argv[0]);
    return 2;
  }
  const int target_port = std::atoi(argv[1]);
  const std::chrono::milliseconds delay(std::atoi(argv[2]));
  const std::chrono::seconds lifetime(argc == 4 ? std::atoi(argv[3]) : 6 * 3600);
  if (target_port <= 0 || target_port > 65535 || delay.count() < 0 || lifetime.count() <= 0) {
    std::fprintf(stderr, "delay_proxy: bad arguments\n");
    return 2;
  }
  // Whoever started the proxy owns it: when that process dies, so does it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) return 1;

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;  // the kernel picks a free port
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("delay_proxy: listen");
    return 1;
  }
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);

  const auto deadline = Clock::now() + lifetime;
  while (Clock::now() < deadline) {
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 1000) <= 0) continue;
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Connections end when either side closes; the process's deadline ends
    // any that are still open.
    std::thread(serve, client, target_port, delay).detach();
  }
  std::fprintf(stderr, "delay_proxy: lifetime of %lld s reached\n",
               static_cast<long long>(lifetime.count()));
  return 0;
}
