#include "internal/vhg_udp/vhg_udp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_testing/vhg_scratch.h"
#include "internal/vhg_testing/vhg_test_platform.h"

namespace tarnwick {
namespace {

// A plain socket standing in for WSJT-X and friends: sends datagrams to a
// loopback port from its own port.
class Sender {
 public:
  // family is AF_INET (127.0.0.1) or AF_INET6 (::1).
  explicit Sender(int family) : family_(family) {
    fd_ = ::socket(family, SOCK_DGRAM, 0);
    if (fd_ == kNoTestSocket) return;
    sockaddr_storage local{};
    socklen_t length = Fill(0, &local);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      CloseTestSocket(fd_);
      fd_ = kNoTestSocket;
      return;
    }
    port_ = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port)
                              : ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
  }
  ~Sender() {
    if (fd_ != kNoTestSocket) CloseTestSocket(fd_);
  }
  bool ok() const { return fd_ != kNoTestSocket; }
  int port() const { return port_; }

  bool Send(int toPort, const std::string& data) {
    sockaddr_storage to{};
    socklen_t length = Fill(toPort, &to);
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), length) ==
           static_cast<int64_t>(data.size());
  }

 private:
  socklen_t Fill(int port, sockaddr_storage* address) const {
    if (family_ == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4->sin_port = htons(static_cast<uint16_t>(port));
      return sizeof *v4;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof *v6;
  }

  int family_;
  TestSocket fd_ = kNoTestSocket;
  int port_ = 0;
};

// Binds socket on some free port and returns it.
int BindSomewhere(UdpSocket* socket) {
  std::string err;
  for (int attempt = 0; attempt < 20; ++attempt) {
    int port = UnusedPort(SOCK_DGRAM);
    if (socket->Bind(port, &err)) return port;
  }
  ADD_FAILURE() << "no free UDP port: " << err;
  return 0;
}

class UdpTest : public ::testing::Test {
 protected:
  void SetUp() override { vhg_logger::Get().Open((dir_.path() / "Tarnwick.log").string()); }
  void TearDown() override { vhg_logger::Get().Close(); }
  std::string Logged() { return ReadAll(dir_.path() / "Tarnwick.log"); }

  ScratchDir dir_{"vhg_udp_test"};
};

TEST_F(UdpTest, ReceivesWholeDatagramsWithTheirSender) {
  struct Case {
    int family;
    size_t size;
  };
  // 65507 bytes is the largest IPv4 UDP payload.
  const Case cases[] = {{AF_INET, 0},  {AF_INET, 300},  {AF_INET, 3000},  {AF_INET, 65507},
                        {AF_INET6, 0}, {AF_INET6, 300}, {AF_INET6, 3000}, {AF_INET6, 65507}};
  UdpSocket socket;
  int port = BindSomewhere(&socket);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family == AF_INET ? "IPv4 " : "IPv6 ") + std::to_string(c.size));
    Sender sender(c.family);
    if (!sender.ok()) {
      ASSERT_EQ(c.family, AF_INET6) << "no IPv4 loopback";
      continue;  // a host without ::1
    }
    std::string sent(c.size, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(sender.Send(port, sent));

    std::string data = "stale";
    std::string from;
    std::string err;
    ASSERT_EQ(socket.Receive(5000, &data, &from, &err), UdpSocket::Result::kReceived) << err;
    EXPECT_EQ(data, sent);
    const std::string host = c.family == AF_INET ? "127.0.0.1" : "[::1]";
    EXPECT_EQ(from, host + ":" + std::to_string(sender.port()));
  }
}

TEST_F(UdpTest, DatagramsQueuedWhileNobodyReadsAreAllReceivedInOrder) {
  constexpr int kCount = 200;
  UdpSocket socket;
  int port = BindSomewhere(&socket);
  Sender sender(AF_INET);
  ASSERT_TRUE(sender.ok());
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(
        sender.Send(port, "<call:5>ZZ0ZZ <comment:4>" + std::to_string(1000 + i) + " <eor>"));
  }
  std::string data;
  std::string from;
  std::string err;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(socket.Receive(5000, &data, &from, &err), UdpSocket::Result::kReceived)
        << i << ": " << err;
    EXPECT_EQ(data, "<call:5>ZZ0ZZ <comment:4>" + std::to_string(1000 + i) + " <eor>");
  }
  EXPECT_EQ(socket.Receive(20, &data, &from, &err), UdpSocket::Result::kTimeout);
}

// Batches: sizes mixed so that a large datagram sits between small ones in
// one batch, more datagrams than one batch holds, and the wake only once
// the queue is empty.
TEST_F(UdpTest, BatchesTakeEveryQueuedDatagramWholeAndInOrderBeforeTheWake) {
  UdpSocket socket;
  int port = BindSomewhere(&socket);
  Sender sender(AF_INET);
  ASSERT_TRUE(sender.ok());
  std::vector<std::string> sent;
  for (size_t i = 0; i < 3 * kReceiveBatch + 5; ++i) {
    const size_t size = i % 7 == 3 ? 65507 : i % 5 == 1 ? 0 : 40 + i;
    std::string datagram(size, static_cast<char>('a' + i % 26));
    if (size >= 4) datagram.replace(0, 4, std::to_string(1000 + i));
    ASSERT_TRUE(sender.Send(port, datagram));
    sent.push_back(datagram);
  }
  WakeHandle wake;
  ASSERT_TRUE(wake.ok());
  wake.Signal();
  std::vector<std::string> received;
  std::string err;
  for (;;) {
    const size_t before = received.size();
    const UdpSocket::Result result = socket.ReceiveBatch(wake, &received, &err);
    if (result == UdpSocket::Result::kWoken) break;
    ASSERT_EQ(result, UdpSocket::Result::kReceived) << err;
    ASSERT_GT(received.size(), before);
    ASSERT_LE(received.size() - before, kReceiveBatch);
  }
  ASSERT_EQ(received.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(received[i], sent[i]) << i;
  // Signalled stays signalled.
  EXPECT_EQ(socket.ReceiveBatch(wake, &received, &err), UdpSocket::Result::kWoken);
  EXPECT_TRUE(wake.Wait(0));
}

// A wait with no time-out ends for whichever comes: a datagram, or the wake
// from another thread.
TEST_F(UdpTest, ABatchWaitEndsForADatagramOrAWakeFromAnotherThread) {
  UdpSocket socket;
  int port = BindSomewhere(&socket);
  WakeHandle wake;
  ASSERT_TRUE(wake.ok());
  EXPECT_FALSE(wake.Wait(0));
  std::vector<std::string> received;
  std::string err;

  std::thread sending([port] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Sender(AF_INET).Send(port, "<call:5>ZZ0ZZ <eor>");
  });
  EXPECT_EQ(socket.ReceiveBatch(wake, &received, &err), UdpSocket::Result::kReceived) << err;
  sending.join();
  EXPECT_EQ(received, std::vector<std::string>{"<call:5>ZZ0ZZ <eor>"});

  std::thread waking([&wake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wake.Signal();
  });
  EXPECT_EQ(socket.ReceiveBatch(wake, &received, &err), UdpSocket::Result::kWoken) << err;
  waking.join();
  EXPECT_EQ(received.size(), 1u);
}

TEST_F(UdpTest, BindFailuresSayWhy) {
  UdpSocket holder;
  int held = BindSomewhere(&holder);
  struct Case {
    int64_t port;
    const char* reason;
  };
  const Case cases[] = {{held, "Address already in use"},
                        {-1, "out of range"},
                        {70000, "out of range"},
                        {65536 + int64_t{held}, "out of range"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    UdpSocket socket;
    std::string err;
    EXPECT_FALSE(socket.Bind(c.port, &err));
    EXPECT_FALSE(socket.is_open());
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_NE(err.find(std::to_string(c.port)), std::string::npos) << err;
  }
  // The listener logs the failure; the socket itself logs nothing.
  EXPECT_EQ(Logged(), "");
}

TEST_F(UdpTest, TimeOutIsSilent) {
  UdpSocket socket;
  BindSomewhere(&socket);
  std::string data = "kept";
  std::string from;
  std::string err;
  EXPECT_EQ(socket.Receive(30, &data, &from, &err), UdpSocket::Result::kTimeout);
  EXPECT_EQ(Logged(), "");
}

TEST_F(UdpTest, ReceiveOnAClosedSocketIsAnError) {
  UdpSocket socket;
  std::string data;
  std::string from;
  std::string err;
  EXPECT_EQ(socket.Receive(10, &data, &from, &err), UdpSocket::Result::kError);
  EXPECT_FALSE(err.empty());
  WakeHandle wake;
  std::vector<std::string> received;
  err.clear();
  EXPECT_EQ(socket.ReceiveBatch(wake, &received, &err), UdpSocket::Result::kError);
  EXPECT_FALSE(err.empty());
}

}  // namespace
}  // namespace tarnwick
