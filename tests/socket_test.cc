// The TCP socket under the SSH session, against listeners on 127.0.0.1 that
// the test makes itself: connecting, waiting for data, a refused connection,
// and the user's interruption ending a wait that nothing else would end.
#include "ssh/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/failure.h"
#include "base/interrupt.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/win32.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace respaldo {
namespace {

#ifdef _WIN32
std::string refused_text() { return windows_error_text(WSAECONNREFUSED); }
void close_handle(libssh2_socket_t handle) { ::closesocket(handle); }
#else
std::string refused_text() { return std::generic_category().message(ECONNREFUSED); }
void close_handle(libssh2_socket_t handle) { ::close(handle); }
#endif

// A TCP socket bound to a free port on 127.0.0.1; listening or not.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) {
#ifdef _WIN32
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
    handle_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (handle_ == LIBSSH2_INVALID_SOCKET) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(handle_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    if (listening && ::listen(handle_, 4) != 0) throw std::runtime_error("listen");
    socklen_t length = sizeof address;
    ::getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackPort() {
    close_handle(handle_);
#ifdef _WIN32
    ::WSACleanup();
#endif
  }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  int port() const { return port_; }
  // The server's end of a connection that has been made.
  Socket accept() const { return Socket(::accept(handle_, nullptr, nullptr)); }

 private:
  libssh2_socket_t handle_ = LIBSSH2_INVALID_SOCKET;
  int port_ = 0;
};

class SocketTest : public ::testing::Test {
 protected:
  // Waits with an interruption in play need the handler's wake-up in place.
  void SetUp() override { install_interrupt_handler(); }
  void TearDown() override { reset_interrupt(); }
};

TEST_F(SocketTest, ConnectsToALoopbackListenerAndWaitsForItsData) {
  LoopbackPort listener(true);
  const Socket client = connect_tcp("127.0.0.1", listener.port());
  ASSERT_TRUE(client.is_open());
  const Socket server = listener.accept();
  ASSERT_TRUE(server.is_open());

  // Nothing is queued yet, so the socket can be written to at once.
  wait_for_socket_ready(client, false, true, std::nullopt, "waiting to write");
  ASSERT_EQ(::send(server.handle(), "x", 1, 0), 1);
  wait_for_socket_ready(client, true, false, std::nullopt, "waiting to read");
  char byte = 0;
  EXPECT_EQ(::recv(client.handle(), &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'x');
}

TEST_F(SocketTest, ARefusedConnectionIsAFailureNamingTheTargetAndTheCause) {
  const LoopbackPort bound_only(false);  // holds the port; nothing accepts on it
  try {
    connect_tcp("127.0.0.1", bound_only.port());
    ADD_FAILURE() << "connected";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "cannot connect to 127.0.0.1 port " + std::to_string(bound_only.port()) + ": " + refused_text());
  }
}

TEST_F(SocketTest, AWaitForDataThatNeverComesEndsWhenTheUserInterrupts) {
  LoopbackPort listener(true);
  const Socket client = connect_tcp("127.0.0.1", listener.port());
  const Socket silent_server = listener.accept();
  // Whether the request lands before the wait starts or during it, the wait
  // must end with the interruption; a wait that misses it never ends.
  std::thread user([] { request_interrupt(); });
  EXPECT_THROW(wait_for_socket_ready(client, true, false, std::nullopt, "waiting for the server"), Interrupted);
  user.join();
}

TEST_F(SocketTest, AWaitWithADeadlineIgnoresTheInterruptionAndEndsAtTheDeadline) {
  LoopbackPort listener(true);
  const Socket client = connect_tcp("127.0.0.1", listener.port());
  const Socket silent_server = listener.accept();
  request_interrupt();
  try {
    wait_for_socket_ready(client, true, false, std::chrono::steady_clock::now() + std::chrono::milliseconds(100),
                          "closing");
    ADD_FAILURE() << "the wait ended without a failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()), "closing: timed out");
  }
}

}  // namespace
}  // namespace respaldo
