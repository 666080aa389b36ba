#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <stdexcept>
#include <string>
#include <system_error>

namespace respaldo::testing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 64 * 1024;
// Bytes a direction may hold before the proxy stops reading, so a slow or
// stalled receiver slows the sender down instead of filling memory.
constexpr std::size_t kMaxQueued = 4 * 1024 * 1024;
// Longest single poll, so stop requests are seen even if a wakeup is lost.
constexpr auto kMaxPoll = std::chrono::milliseconds(100);
// How long the bytes before a cut may take to leave the proxy's socket.
constexpr auto kCutDrainLimit = std::chrono::seconds(2);

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Closing with a zero linger time makes the kernel send RST instead of FIN,
// which is what a dropped link or a killed middlebox looks like to the peer.
void close_with_reset(int fd) {
  if (fd < 0) return;
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

int poll_timeout_ms(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<long long>(ms, kMaxPoll.count()));
}

struct Chunk {
  Clock::time_point due;
  std::string data;
  std::size_t offset = 0;
};

// One direction of a connection.
struct Flow {
  int from = -1;
  int to = -1;
  bool from_client = false;
  std::deque<Chunk> queue;
  std::size_t queued = 0;
  bool read_eof = false;
  bool write_shut = false;
  std::uint64_t read_total = 0;
  std::uint64_t written = 0;
  // Token bucket for the throughput limit.
  double tokens = 0;
  Clock::time_point refilled;
};

}  // namespace

struct TcpProxy::Connection {
  std::size_t number = 0;  // 1 for the first accepted
  int client_fd = -1;
  int server_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> abort{false};
  std::atomic<bool> done{false};
  std::thread thread;

  void request_abort() {
    abort = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  ~Connection() {
    if (thread.joinable()) thread.join();
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

TcpProxy::TcpProxy(int target_port, TcpProxyOptions options)
    : target_port_(target_port), options_(options) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw_errno("socket");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(0);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
          0 ||
      ::listen(listen_fd_, 64) != 0) {
    const int saved = errno;
    ::close(listen_fd_);
    throw std::system_error(saved, std::generic_category(), "bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    const int saved = errno;
    ::close(listen_fd_);
    throw std::system_error(saved, std::generic_category(), "eventfd");
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpProxy::~TcpProxy() {
  stopping_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) c->request_abort();
  }
  // Each connection thread sees the abort within one poll and exits; the
  // Connection destructor joins it.
  std::vector<std::unique_ptr<Connection>> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(connections_);
  }
  all.clear();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

void TcpProxy::cut_all() {
  std::lock_guard lock(mutex_);
  for (auto& c : connections_) {
    if (!c->done) c->request_abort();
  }
}

void TcpProxy::reap_finished_connections() {
  std::vector<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mutex_);
    auto it = std::partition(connections_.begin(), connections_.end(),
                             [](const auto& c) { return !c->done.load(); });
    std::move(it, connections_.end(), std::back_inserter(finished));
    connections_.erase(it, connections_.end());
  }
  // Joined here, outside the lock.
}

void TcpProxy::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(kMaxPoll.count()));
    reap_finished_connections();
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;

    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;  // EINTR, ECONNABORTED, ...
    const std::size_t number = ++connection_count_;

    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = loopback(target_port_);
    int rc = -1;
    if (server >= 0) {
      do {
        rc = ::connect(server, reinterpret_cast<sockaddr*>(&target),
                       sizeof target);
      } while (rc != 0 && errno == EINTR);
    }
    if (rc != 0) {
      // Nothing to forward to: look like a refused connection.
      if (server >= 0) ::close(server);
      close_with_reset(client);
      continue;
    }
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_nonblocking(client);
    set_nonblocking(server);

    auto connection = std::make_unique<Connection>();
    connection->number = number;
    connection->client_fd = client;
    connection->server_fd = server;
    connection->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (connection->wake_fd < 0) {
      close_with_reset(client);
      close_with_reset(server);
      continue;
    }
    Connection& ref = *connection;
    std::lock_guard lock(mutex_);
    connections_.push_back(std::move(connection));
    ref.thread = std::thread([this, &ref] { run_connection(ref); });
  }
}

void TcpProxy::run_connection(Connection& c) {
  const auto delay = options_.delay;
  const std::uint64_t rate = options_.client_bytes_per_second;
  const bool faulty = c.number <= options_.faulty_connections;
  const std::optional<std::uint64_t> limit = faulty ? options_.cut_after_client_bytes : std::nullopt;
  const std::optional<std::uint64_t> stall = faulty ? options_.stall_after_client_bytes : std::nullopt;
  // Client bytes read at most: none beyond a cut or a stall.
  std::optional<std::uint64_t> client_limit = limit;
  if (stall && (!client_limit || *stall < *client_limit)) client_limit = stall;
  // Allow bursts of a tenth of a second and read in ~20 ms portions, so the
  // rate is smooth at any scale.
  const double bucket_size =
      rate ? std::max(1.0, static_cast<double>(rate) / 10.0) : 0.0;
  const double portion =
      rate ? std::max(1.0, static_cast<double>(rate) / 50.0) : 0.0;

  Flow up;  // client -> server
  up.from = c.client_fd;
  up.to = c.server_fd;
  up.from_client = true;
  up.tokens = bucket_size;
  up.refilled = Clock::now();
  Flow down;  // server -> client
  down.from = c.server_fd;
  down.to = c.client_fd;

  bool reset = false;
  std::optional<Clock::time_point> cut_since;
  std::string buffer(kReadSize, '\0');

  auto finish = [&] {
    if (reset) {
      close_with_reset(c.client_fd);
      close_with_reset(c.server_fd);
    } else {
      ::close(c.client_fd);
      ::close(c.server_fd);
    }
    c.done = true;
  };

  for (;;) {
    if (c.abort) {
      reset = true;
      break;
    }
    auto now = Clock::now();

    if (stall && up.written >= *stall) {
      // Silent both ways from now on; only the proxy's end resets it.
      pollfd w{c.wake_fd, POLLIN, 0};
      ::poll(&w, 1, static_cast<int>(kMaxPoll.count()));
      continue;
    }

    if (limit && up.written >= *limit) {
      // Everything up to the limit was handed to the kernel; let it reach
      // the server before the reset, since a reset drops unsent data.
      if (!cut_since) cut_since = now;
      int unsent = 0;
      if (::ioctl(c.server_fd, SIOCOUTQ, &unsent) != 0 || unsent == 0 ||
          now - *cut_since > kCutDrainLimit) {
        reset = true;
        break;
      }
      pollfd w{c.wake_fd, POLLIN, 0};
      ::poll(&w, 1, 2);
      continue;
    }

    Clock::time_point wake_at = now + kMaxPoll;
    std::size_t allowance[2] = {0, 0};
    Flow* flows[2] = {&up, &down};
    for (int i = 0; i < 2; ++i) {
      Flow& f = *flows[i];
      if (f.read_eof && f.queue.empty() && !f.write_shut) {
        ::shutdown(f.to, SHUT_WR);
        f.write_shut = true;
      }
      if (!f.queue.empty() && f.queue.front().due > now) {
        wake_at = std::min(wake_at, f.queue.front().due);
      }
      if (f.read_eof || f.queued >= kMaxQueued) continue;
      std::uint64_t can = kReadSize;
      if (f.from_client && client_limit) can = std::min(can, *client_limit - f.read_total);
      if (can == 0) continue;
      if (f.from_client && rate) {
        const double elapsed =
            std::chrono::duration<double>(now - f.refilled).count();
        f.refilled = now;
        f.tokens = std::min(bucket_size,
                            f.tokens + elapsed * static_cast<double>(rate));
        const double need = std::min(portion, static_cast<double>(can));
        if (f.tokens < need) {
          const auto wait = std::chrono::duration<double>(
              (need - f.tokens) / static_cast<double>(rate));
          wake_at = std::min(
              wake_at, now + std::chrono::duration_cast<Clock::duration>(wait) +
                           std::chrono::microseconds(1));
          continue;
        }
        can =
            std::min<std::uint64_t>(can, static_cast<std::uint64_t>(f.tokens));
      }
      allowance[i] = static_cast<std::size_t>(can);
    }
    if (up.write_shut && down.write_shut) break;  // orderly end both ways

    auto due_now = [&](const Flow& f) {
      return !f.queue.empty() && f.queue.front().due <= now;
    };
    pollfd fds[3] = {
        {c.client_fd,
         static_cast<short>((allowance[0] ? POLLIN : 0) |
                            (due_now(down) ? POLLOUT : 0)),
         0},
        {c.server_fd,
         static_cast<short>((allowance[1] ? POLLIN : 0) |
                            (due_now(up) ? POLLOUT : 0)),
         0},
        {c.wake_fd, POLLIN, 0},
    };
    const int ready = ::poll(fds, 3, poll_timeout_ms(now, wake_at));
    if (ready < 0) {
      if (errno == EINTR) continue;
      reset = true;
      break;
    }
    if (fds[2].revents & POLLIN) {
      reset = true;
      break;
    }
    now = Clock::now();
    bool progress = false;

    // Reads: a socket error or a reset from one peer is passed on as a
    // reset to the other.
    for (int i = 0; i < 2 && !reset; ++i) {
      Flow& f = *flows[i];
      const short revents = fds[i].revents;
      if (allowance[i] == 0 || !(revents & (POLLIN | POLLHUP | POLLERR))) {
        if (revents & POLLERR) reset = true;
        continue;
      }
      const ssize_t n =
          ::recv(f.from, buffer.data(), allowance[i], MSG_DONTWAIT);
      if (n > 0) {
        const auto size = static_cast<std::size_t>(n);
        f.queue.push_back(Chunk{now + delay, buffer.substr(0, size), 0});
        f.queued += size;
        f.read_total += size;
        if (f.from_client && rate) f.tokens -= static_cast<double>(size);
        progress = true;
      } else if (n == 0) {
        f.read_eof = true;
        progress = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        reset = true;
      }
    }
    if (reset) break;

    // Writes of every chunk that is due, as far as the socket takes them.
    for (Flow* f : flows) {
      while (!f->queue.empty() && f->queue.front().due <= now) {
        Chunk& chunk = f->queue.front();
        const ssize_t n = ::send(f->to, chunk.data.data() + chunk.offset,
                                 chunk.data.size() - chunk.offset,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) reset = true;
          break;
        }
        const auto size = static_cast<std::size_t>(n);
        progress = true;
        chunk.offset += size;
        f->queued -= size;
        f->written += size;
        if (f->from_client) client_bytes_ += size;
        if (chunk.offset == chunk.data.size()) f->queue.pop_front();
      }
      if (reset) break;
    }
    if (reset) break;

    // A hang-up on a socket we are not reading from (limit reached, rate
    // limit waiting) would make poll return at once every time; sleep a
    // little instead of spinning.
    if (ready > 0 && !progress) {
      pollfd w{c.wake_fd, POLLIN, 0};
      ::poll(&w, 1, 5);
    }
  }
  finish();
}

}  // namespace respaldo::testing
