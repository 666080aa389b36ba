#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace respaldo::testing {

struct TcpProxyOptions {
  // Per connection: once this many bytes went from the client to the server
  // (exactly this many are forwarded), both sides of that connection are
  // reset (RST, no orderly close). Each new connection counts from zero.
  std::optional<std::uint64_t> cut_after_client_bytes;
  // Per connection: once this many bytes went from the client to the server
  // (exactly this many are forwarded), nothing more is forwarded either way,
  // and both sides of that connection stay open: a link gone silent. They
  // are reset when the proxy goes.
  std::optional<std::uint64_t> stall_after_client_bytes;
  // Every chunk read from either side is held this long before it is
  // forwarded; order is kept and reading goes on meanwhile, so this adds
  // latency like a long link rather than lowering throughput.
  std::chrono::milliseconds delay{0};
  // Client->server throughput limit per connection (0 = unlimited).
  std::uint64_t client_bytes_per_second = 0;
  // Only the first this many connections get the cut or the stall above;
  // later ones are forwarded whole, as a link that came back.
  std::size_t faulty_connections = SIZE_MAX;
};

// A TCP forwarder on 127.0.0.1 (free port) to 127.0.0.1:target_port, for
// putting a bad network between the program and the SSH server. One thread
// per connection with a poll loop; nothing ever blocks without a timeout.
class TcpProxy {
 public:
  explicit TcpProxy(int target_port, TcpProxyOptions options = {});
  // Resets every open connection and joins all threads.
  ~TcpProxy();

  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }

  // Resets (RST) every connection open right now. New ones are still
  // accepted afterwards.
  void cut_all();

  // Bytes forwarded client->server, over all connections so far.
  std::uint64_t client_bytes() const { return client_bytes_.load(); }

  // Connections accepted so far.
  std::size_t connection_count() const { return connection_count_.load(); }

  // Connections accepted from now on go to 127.0.0.1:`port`: another server
  // answers under the same address, as one posing as it would.
  void retarget(int port) { target_port_ = port; }

 private:
  struct Connection;

  void accept_loop();
  void run_connection(Connection& connection);
  void reap_finished_connections();

  std::atomic<int> target_port_;
  TcpProxyOptions options_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> client_bytes_{0};
  std::atomic<std::size_t> connection_count_{0};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread acceptor_;
};

}  // namespace respaldo::testing
