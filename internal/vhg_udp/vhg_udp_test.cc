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
#include "internal/vhg_testing/vhg_deadline.h"
#include "internal/vhg_testing/vhg_scratch.h"
#include "internal/vhg_testing/vhg_test_platform.h"

namespace tarnwick {
namespace {

// The datagrams a socket holds, one at a time, as the listeners take them
// (TakeBatch), polled until the deadline.
class Taker {
 public:
  explicit Taker(UdpSocket* socket) : socket_(socket) {}

  // kReceived with *data and *from; kTimeout when nothing came in time;
  // kError with *err.
  UdpSocket::Result Next(std::chrono::milliseconds deadline, std::string* data, std::string* from,
                         std::string* err) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (next_ == batch_.size()) {
      batch_.clear();
      next_ = 0;
      const UdpSocket::Result taken = socket_->TakeBatch(&batch_, err);
      if (taken == UdpSocket::Result::kError) return taken;
      if (!batch_.empty()) break;
      if (std::chrono::steady_clock::now() >= end) return UdpSocket::Result::kTimeout;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    data->assign(batch_.bytes(next_));
    *from = batch_.sender(next_);
    ++next_;
    return UdpSocket::Result::kReceived;
  }

 private:
  UdpSocket* socket_;
  DatagramBatch batch_;
  size_t next_ = 0;
};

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
    ASSERT_EQ(Taker(&socket).Next(Within(std::chrono::seconds(5)), &data, &from, &err),
              UdpSocket::Result::kReceived)
        << err;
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
  Taker taker(&socket);
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(taker.Next(Within(std::chrono::seconds(5)), &data, &from, &err),
              UdpSocket::Result::kReceived)
        << i << ": " << err;
    EXPECT_EQ(data, "<call:5>ZZ0ZZ <comment:4>" + std::to_string(1000 + i) + " <eor>");
  }
  EXPECT_EQ(taker.Next(std::chrono::milliseconds(20), &data, &from, &err),
            UdpSocket::Result::kTimeout);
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
  DatagramBatch received;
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
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(received.bytes(i), sent[i]) << i;
    EXPECT_FALSE(received.oversized(i)) << i;
    EXPECT_EQ(received.sender(i).rfind("127.0.0.1:", 0), 0u) << received.sender(i);
  }
  // A copy holds just what it needs, and the bound counts every slot.
  const DatagramBatch copy = received;
  EXPECT_EQ(copy.bytes(sent.size() - 1), sent.back());
  EXPECT_GE(copy.Cost(), received.size() * sizeof(DatagramBatch::Slot));
  // Signalled stays signalled.
  EXPECT_EQ(socket.ReceiveBatch(wake, &received, &err), UdpSocket::Result::kWoken);
  EXPECT_TRUE(wake.Wait(0));
}

// The oversized rule: a datagram longer than kMaxDatagram (Windows reports
// only that it was longer) is dropped whole but keeps its place, with its
// sender, so the reader tells of it in order; its neighbours are untouched.
TEST(DatagramBatchTest, AnOversizedDatagramKeepsItsPlaceWithoutItsBytes) {
  const std::string big(kMaxDatagram + 1, 'x');
  DatagramSender from;
  from.family = DatagramSender::kIpv4;
  from.bytes[0] = 192;
  from.bytes[1] = 0;
  from.bytes[2] = 2;
  from.bytes[3] = 7;
  from.port = 5000;
  DatagramBatch batch;
  batch.Add("<call:5>ZZ1ZZ <eor>", 19, from);
  batch.Add(big.data(), big.size(), from);
  batch.Add(big.data(), kMaxDatagram, from);
  batch.Add("", 0, from);
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(batch.bytes(0), "<call:5>ZZ1ZZ <eor>");
  EXPECT_TRUE(batch.oversized(1));
  EXPECT_EQ(batch.bytes(1), "");
  EXPECT_EQ(batch.sender(1), "192.0.2.7:5000");
  EXPECT_FALSE(batch.oversized(2));
  EXPECT_EQ(batch.bytes(2).size(), kMaxDatagram);
  EXPECT_FALSE(batch.oversized(3));
  EXPECT_EQ(batch.bytes(3), "");
  EXPECT_TRUE(IsOversized(kMaxDatagram + 1));
  EXPECT_FALSE(IsOversized(kMaxDatagram));
}

// A wait with no time-out ends for whichever comes: a datagram, or the wake
// from another thread.
TEST_F(UdpTest, ABatchWaitEndsForADatagramOrAWakeFromAnotherThread) {
  UdpSocket socket;
  int port = BindSomewhere(&socket);
  WakeHandle wake;
  ASSERT_TRUE(wake.ok());
  EXPECT_FALSE(wake.Wait(0));
  DatagramBatch received;
  std::string err;

  std::thread sending([port] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Sender(AF_INET).Send(port, "<call:5>ZZ0ZZ <eor>");
  });
  EXPECT_EQ(socket.ReceiveBatch(wake, &received, &err), UdpSocket::Result::kReceived) << err;
  sending.join();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received.bytes(0), "<call:5>ZZ0ZZ <eor>");

  std::thread waking([&wake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wake.Signal();
  });
  EXPECT_EQ(socket.ReceiveBatch(wake, &received, &err), UdpSocket::Result::kWoken) << err;
  waking.join();
  EXPECT_EQ(received.size(), 1u);
}

#ifdef __linux__
// Whether the thread tid of this process is asleep, as /proc tells.
bool Asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t end = line.rfind(')');
  return end != std::string::npos && line.compare(end, 3, ") S") == 0;
}
#endif

TEST_F(UdpTest, AnIdleHelperIsWokenForADatagramAndTheOwnerOnlyWhileTheHelperIsBusy) {
#ifndef __linux__
  GTEST_SKIP() << "only Linux wakes one waiter on the socket alone";
#else
  UdpSocket socket;
  const int port = BindSomewhere(&socket);
  WakeHandle ownerWake;
  WakeHandle work;
  std::string err;
  DatagramBatch received;
  ASSERT_TRUE(socket.ShareWith(ownerWake, work));
  std::atomic<pid_t> helperTid{0};
  UdpSocket::Result helperWaited = UdpSocket::Result::kError;
  std::thread helper([&] {
    helperTid = ::gettid();
    helperWaited = socket.WaitAsHelper(work, -1, true);
  });
  // The datagram is sent once the helper sleeps in its wait.
  for (int i = 0; i < 5000 && (helperTid == 0 || !Asleep(helperTid)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(Sender(AF_INET).Send(port, "first"));
  helper.join();
  EXPECT_EQ(helperWaited, UdpSocket::Result::kReceived);

  // The owner was not woken for it: with its wake signalled too, its wait
  // ends for the wake alone.
  ownerWake.Signal();
  EXPECT_EQ(socket.Wait(ownerWake, &err), UdpSocket::Result::kWoken) << err;
  ownerWake.Reset();

  // With the helper busy, the next datagram wakes the owner.
  ASSERT_TRUE(Sender(AF_INET).Send(port, "second"));
  EXPECT_EQ(socket.Wait(ownerWake, &err), UdpSocket::Result::kReceived) << err;
  EXPECT_EQ(socket.TakeBatch(&received, &err), UdpSocket::Result::kReceived) << err;
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received.bytes(0), "first");
  EXPECT_EQ(received.bytes(1), "second");
  EXPECT_EQ(socket.TakeBatch(&received, &err), UdpSocket::Result::kTimeout) << err;
#endif
}

TEST_F(UdpTest, AHelperNotWatchingTheSocketWaitsForWorkAlone) {
  UdpSocket socket;
  const int port = BindSomewhere(&socket);
  WakeHandle ownerWake;
  WakeHandle work;
  ASSERT_TRUE(work.ok());
  const bool shared = socket.ShareWith(ownerWake, work);
  ASSERT_TRUE(Sender(AF_INET).Send(port, "queued"));
  std::string err;
  ASSERT_EQ(socket.Wait(ownerWake, &err), UdpSocket::Result::kReceived) << err;

  // A datagram queued ends the wait only of a helper that watches, and
  // only once shared.
  EXPECT_EQ(socket.WaitAsHelper(work, 20, false), UdpSocket::Result::kTimeout);
  EXPECT_EQ(socket.WaitAsHelper(work, 20, true),
            shared ? UdpSocket::Result::kReceived : UdpSocket::Result::kTimeout);

  // Work signalled ends the wait until it is taken back.
  work.Signal();
  EXPECT_EQ(socket.WaitAsHelper(work, -1, false), UdpSocket::Result::kWoken);
  EXPECT_EQ(socket.WaitAsHelper(work, -1, false), UdpSocket::Result::kWoken);
  work.Reset();
  EXPECT_EQ(socket.WaitAsHelper(work, 20, false), UdpSocket::Result::kTimeout);
  std::thread signalling([&work] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    work.Signal();
  });
  EXPECT_EQ(socket.WaitAsHelper(work, -1, false), UdpSocket::Result::kWoken);
  signalling.join();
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
  EXPECT_EQ(Taker(&socket).Next(std::chrono::milliseconds(30), &data, &from, &err),
            UdpSocket::Result::kTimeout);
  EXPECT_EQ(Logged(), "");
}

TEST_F(UdpTest, ReceiveOnAClosedSocketIsAnError) {
  UdpSocket socket;
  std::string data;
  std::string from;
  std::string err;
  EXPECT_EQ(Taker(&socket).Next(std::chrono::milliseconds(10), &data, &from, &err),
            UdpSocket::Result::kError);
  EXPECT_FALSE(err.empty());
  WakeHandle wake;
  DatagramBatch received;
  err.clear();
  EXPECT_EQ(socket.ReceiveBatch(wake, &received, &err), UdpSocket::Result::kError);
  EXPECT_FALSE(err.empty());
}

TEST(MulticastGroupTest, DottedIpv4MulticastAddressesOnly) {
  struct Case {
    const char* text;
    bool group;
  } cases[] = {
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"224.0.0.0", true},
      {"239.0.0.07", true},
      {"223.255.255.255", false},
      {"240.0.0.1", false},
      {"127.0.0.1", false},
      {"0.0.0.0", false},
      {"224.0.0", false},
      {"224.0.0.1.", false},
      {"224.0.0.256", false},
      {" 224.0.0.1", false},
      {"224.0.0.1 ", false},
      {"224.0.0.1x", false},
      {"2240.0.0.1", false},
      {"224.0.0.0001", false},
      {"224..0.1", false},
      {"-224.0.0.1", false},
      {"", false},
      {"ff02::1", false},
  };
  for (const Case& c : cases) {
    uint8_t bytes[4] = {};
    EXPECT_EQ(ParseMulticastGroup(c.text, &bytes), c.group) << "'" << c.text << "'";
  }
  uint8_t bytes[4] = {};
  ASSERT_TRUE(ParseMulticastGroup("239.1.22.255", &bytes));
  EXPECT_EQ(bytes[0], 239);
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(bytes[2], 22);
  EXPECT_EQ(bytes[3], 255);
}

// Programs on one multicast group share its port; without a group the port
// stays one program's alone; a text that is no group binds nothing.
TEST_F(UdpTest, AGroupSharesThePortAndANonGroupIsRefused) {
  constexpr char kGroup[] = "239.255.73.2";
  const int port = UnusedPort(SOCK_DGRAM);
  UdpSocket first;
  UdpSocket second;
  std::string err;
  ASSERT_TRUE(first.Bind(port, kGroup, &err)) << err;
  EXPECT_TRUE(second.Bind(port, kGroup, &err)) << err;
  UdpSocket alone;
  EXPECT_FALSE(alone.Bind(port, &err));
  EXPECT_NE(err.find(std::to_string(port)), std::string::npos) << err;

  UdpSocket refused;
  EXPECT_FALSE(refused.Bind(UnusedPort(SOCK_DGRAM), "192.0.2.7", &err));
  EXPECT_NE(err.find("\"192.0.2.7\" is not a multicast group address"), std::string::npos) << err;
  EXPECT_FALSE(refused.is_open());

  // A bind that succeeds after a failure leaves no stale text behind: the
  // caller logs what err holds then (a join that failed on one interface).
  first.Close();
  second.Close();
  EXPECT_TRUE(alone.Bind(port, std::string_view(), &err));
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace tarnwick
