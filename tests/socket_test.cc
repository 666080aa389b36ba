// The TCP socket under the SSH session, against listeners on 127.0.0.1 that
// the test makes itself: connecting, waiting for data, a refused connection,
// a connection request nobody answers, looking at what arrived without taking
// it, and the user's interruption ending a wait that nothing else would end.
#include "net/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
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

using namespace std::chrono_literals;
using Clock = SocketClock;

#ifdef _WIN32
std::string refused_text() { return windows_error_text(WSAECONNREFUSED); }
void close_handle(NativeSocket handle) { ::closesocket(handle); }
#else
std::string refused_text() { return std::generic_category().message(ECONNREFUSED); }
void close_handle(NativeSocket handle) { ::close(handle); }
#endif

// A deadline no test reaches unless the wait under test is stuck.
Clock::time_point far_deadline() { return Clock::now() + 60s; }

void send_text(const Socket& socket, const std::string& text) {
  ASSERT_EQ(::send(socket.handle(), text.data(), static_cast<int>(text.size()), 0), static_cast<int>(text.size()));
}

// A TCP socket bound to a free port on 127.0.0.1; listening or not. With a
// backlog of 0 it holds one connection it has not accepted, and the system
// drops every further connection request unanswered.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening, int backlog = 4) {
#ifdef _WIN32
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
    handle_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (handle_ == kNoSocket) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(handle_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    if (listening && ::listen(handle_, backlog) != 0) throw std::runtime_error("listen");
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
  NativeSocket handle_ = kNoSocket;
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
  const Socket client = connect_tcp("127.0.0.1", listener.port(), 10s);
  ASSERT_TRUE(client.is_open());
  const Socket server = listener.accept();
  ASSERT_TRUE(server.is_open());

  // Nothing is queued yet, so the socket can be written to at once.
  EXPECT_TRUE(wait_for_socket_ready(client, false, true, far_deadline(), true));
  ASSERT_EQ(::send(server.handle(), "x", 1, 0), 1);
  EXPECT_TRUE(wait_for_socket_ready(client, true, false, far_deadline(), true));
  char byte = 0;
  EXPECT_EQ(::recv(client.handle(), &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'x');
}

TEST_F(SocketTest, ARefusedConnectionIsAFailureNamingTheTargetAndTheCause) {
  const LoopbackPort bound_only(false);  // holds the port; nothing accepts on it
  try {
    connect_tcp("127.0.0.1", bound_only.port(), 10s);
    ADD_FAILURE() << "connected";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "cannot connect to 127.0.0.1 port " + std::to_string(bound_only.port()) + ": " + refused_text() +
                  "; check the port, and that the SSH server runs");
  }
}

TEST_F(SocketTest, AConnectionRequestNobodyAnswersEndsAtTheLimit) {
  const LoopbackPort full(true, 0);
  const Socket waiting_to_be_accepted = connect_tcp("127.0.0.1", full.port(), 10s);
  try {
    connect_tcp("127.0.0.1", full.port(), 1s);
    ADD_FAILURE() << "connected";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "connecting to 127.0.0.1 port " + std::to_string(full.port()) +
                  ": no answer within 1 s; check host and port, and that no firewall drops the connection");
  }
}

TEST_F(SocketTest, AWaitForDataThatNeverComesEndsWhenTheUserInterrupts) {
  LoopbackPort listener(true);
  const Socket client = connect_tcp("127.0.0.1", listener.port(), 10s);
  const Socket silent_server = listener.accept();
  // Whether the request lands before the wait starts or during it, the wait
  // must end with the interruption; a wait that misses it ends only at its
  // deadline, a minute later.
  std::thread user([] { request_interrupt(); });
  EXPECT_THROW(wait_for_socket_ready(client, true, false, far_deadline(), true), Interrupted);
  user.join();
}

TEST_F(SocketTest, AWaitForDataThatNeverComesEndsAtItsDeadline) {
  LoopbackPort listener(true);
  const Socket client = connect_tcp("127.0.0.1", listener.port(), 10s);
  const Socket silent_server = listener.accept();
  EXPECT_FALSE(wait_for_socket_ready(client, true, false, Clock::now() + 100ms, true));
}

TEST_F(SocketTest, AWaitThatIsNotInterruptibleIgnoresTheInterruptionAndEndsAtItsDeadline) {
  LoopbackPort listener(true);
  const Socket client = connect_tcp("127.0.0.1", listener.port(), 10s);
  const Socket silent_server = listener.accept();
  request_interrupt();
  EXPECT_FALSE(wait_for_socket_ready(client, true, false, Clock::now() + 100ms, false));
}

// Looking at what arrived while leaving it for the next read.
class PeekTest : public SocketTest {
 protected:
  PeekTest() : client(connect_tcp("127.0.0.1", listener.port(), 10s)), server(listener.accept()) {}

  std::optional<std::string> peek_more_than(std::size_t already, Clock::time_point deadline) {
    std::string buffer(64, '\0');
    const auto got = peek_when_more_than(client, buffer.data(), buffer.size(), already, deadline, "reading");
    if (!got) return std::nullopt;
    return buffer.substr(0, *got);
  }

  LoopbackPort listener{true};
  Socket client;
  Socket server;
};

TEST_F(PeekTest, EachLookWaitsForMoreAndTheBytesStayForTheNextRead) {
  send_text(server, "SSH-2.0");
  EXPECT_EQ(peek_more_than(0, far_deadline()), "SSH-2.0");
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    send_text(server, "-x\r\n");
  });
  EXPECT_EQ(peek_more_than(7, far_deadline()), "SSH-2.0-x\r\n");
  later.join();
  char read[64] = {};
  EXPECT_EQ(::recv(client.handle(), read, sizeof read, 0), 11);
  EXPECT_EQ(std::string(read), "SSH-2.0-x\r\n");
}

TEST_F(PeekTest, BytesAlreadySeenDoNotEndTheWait) {
  send_text(server, "abc");
  ASSERT_EQ(peek_more_than(0, far_deadline()), "abc");
  EXPECT_EQ(peek_more_than(3, Clock::now() + 200ms), std::nullopt);
}

TEST_F(PeekTest, APeerThatClosesEndsTheWaitWithNothingNew) {
  server = Socket();
  EXPECT_EQ(peek_more_than(0, far_deadline()), "");
}

#ifndef _WIN32
// Windows does not always report the close while bytes are still unread.
TEST_F(PeekTest, APeerThatClosesAfterSendingEndsTheWaitWithNothingNew) {
  send_text(server, "abc");
  server = Socket();
  EXPECT_EQ(peek_more_than(3, far_deadline()), "abc");
}
#endif

TEST_F(PeekTest, TheUserInterruptsAWaitForMore) {
  send_text(server, "abc");
  std::thread user([] { request_interrupt(); });
  EXPECT_THROW(peek_more_than(3, far_deadline()), Interrupted);
  user.join();
}

}  // namespace
}  // namespace respaldo
