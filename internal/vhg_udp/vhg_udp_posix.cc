// UdpSocket with BSD sockets, WakeHandle with an eventfd (a pipe elsewhere).

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "internal/vhg_udp/vhg_udp.h"
#include "internal/vhg_udp/vhg_udp_platform.h"

namespace tarnwick {
namespace {

std::string SystemError(int code) { return std::strerror(code); }

#ifdef __linux__
// A wait set holding the socket as an exclusive waiter, so that a datagram
// wakes one waiting set alone (the first made, while its thread waits), and
// a wake handle. -1 when the system refuses.
int ExclusiveWaitSet(int socket, int wake) {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return -1;
  epoll_event onSocket{};
  onSocket.events = EPOLLIN | EPOLLEXCLUSIVE;
  onSocket.data.fd = socket;
  epoll_event onWake{};
  onWake.events = EPOLLIN;
  onWake.data.fd = wake;
  if (::epoll_ctl(set, EPOLL_CTL_ADD, socket, &onSocket) != 0 ||
      ::epoll_ctl(set, EPOLL_CTL_ADD, wake, &onWake) != 0) {
    ::close(set);
    return -1;
  }
  return set;
}

// Waits on a set made by ExclusiveWaitSet: 1 when the socket is readable
// (whatever else is), 2 when only the wake is, 0 when the time ran out, -1
// on a failure (errno set).
int WaitOnSet(int set, int socket, int timeoutMilliseconds) {
  epoll_event ready[2];
  const int count = ::epoll_wait(set, ready, 2, timeoutMilliseconds);
  if (count < 0) return errno == EINTR ? 0 : -1;
  int found = 0;
  for (int i = 0; i < count; ++i) {
    if (ready[i].data.fd == socket) return 1;
    found = 2;
  }
  return found;
}
#endif

// A datagram socket of the given family, close-on-exec. Returns -1 with
// errno set on failure.
int OpenDatagramSocket(int family) {
#ifdef SOCK_CLOEXEC
  return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#else
  int fd = ::socket(family, SOCK_DGRAM, 0);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

void AskForReceiveBuffer(int fd) {
  int size = kReceiveBufferBytes;
  // The kernel caps it at net.core.rmem_max; a smaller queue still works.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

// The sender in from, as the portable part keeps it.
DatagramSender ToSender(const sockaddr_storage& from) {
  DatagramSender sender;
  if (from.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
    sender.family = DatagramSender::kIpv4;
    std::memcpy(sender.bytes, &v4.sin_addr, sizeof v4.sin_addr);
    sender.port = ntohs(v4.sin_port);
  } else if (from.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
    sender.family = DatagramSender::kIpv6;
    std::memcpy(sender.bytes, &v6.sin6_addr, sizeof sender.bytes);
    sender.port = ntohs(v6.sin6_port);
    sender.scope = v6.sin6_scope_id;
  }
  return sender;
}

}  // namespace

namespace udp_platform {

intptr_t BindWildcard(uint16_t port, bool dualStack, int* code, bool shared) {
  int fd = OpenDatagramSocket(dualStack ? AF_INET6 : AF_INET);
  if (fd < 0) {
    *code = errno;
    return kNoSocket;
  }
  int on = 1;
  if (shared && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    *code = errno;
    ::close(fd);
    return kNoSocket;
  }
  int off = 0;
  if (dualStack && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    // A host that keeps IPv6 sockets IPv6-only is served by the IPv4 socket.
    *code = EAFNOSUPPORT;
    ::close(fd);
    return kNoSocket;
  }
  AskForReceiveBuffer(fd);
  sockaddr_in6 v6{};
  sockaddr_in v4{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_any;
  v6.sin6_port = htons(port);
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_ANY);
  v4.sin_port = htons(port);
  const int bound = dualStack ? ::bind(fd, reinterpret_cast<const sockaddr*>(&v6), sizeof v6)
                              : ::bind(fd, reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  if (bound != 0) {
    *code = errno;
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

int JoinGroup(intptr_t socket, const uint8_t (&group)[4], const uint8_t (&interfaceAddress)[4]) {
  ip_mreq request{};
  std::memcpy(&request.imr_multiaddr, group, sizeof group);
  std::memcpy(&request.imr_interface, interfaceAddress, sizeof interfaceAddress);
  if (::setsockopt(static_cast<int>(socket), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request,
                   sizeof request) != 0) {
    return errno;
  }
  return 0;
}

bool AlreadyMember(int code) { return code == EADDRINUSE; }

bool NoIpv6(int code) {
  return code == EAFNOSUPPORT || code == EPROTONOSUPPORT || code == EADDRNOTAVAIL;
}

std::string ErrorText(int code) { return SystemError(code); }

std::string Ipv6Text(const uint8_t (&bytes)[16]) {
  char text[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET6, bytes, text, sizeof text);
  return text;
}

std::string ScopeText(uint32_t scope) {
  char interface[IF_NAMESIZE] = "";
  return ::if_indextoname(scope, interface) != nullptr ? interface : "";
}

}  // namespace udp_platform

void InitSocketLayer() {
  // HTTP uploads run with signals off for their threads; a peer that closes a
  // TLS connection must give a write error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

WakeHandle::WakeHandle() {
#ifdef __linux__
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0) handle_ = fd;
#else
  int ends[2];
  if (::pipe(ends) == 0) {
    for (int end : ends) {
      ::fcntl(end, F_SETFD, FD_CLOEXEC);
      ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    }
    handle_ = ends[0];
    writeEnd_ = ends[1];
  }
#endif
}

WakeHandle::~WakeHandle() {
  if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
  if (writeEnd_ != kInvalid) ::close(static_cast<int>(writeEnd_));
}

void WakeHandle::Signal() {
  if (!ok()) return;
    // Nothing ever reads it back, so the handle stays readable. A full pipe
    // or counter is signalled already.
#ifdef __linux__
  const uint64_t one = 1;
  (void)!::write(static_cast<int>(handle_), &one, sizeof one);
#else
  const char one = 1;
  (void)!::write(static_cast<int>(writeEnd_), &one, sizeof one);
#endif
}

void WakeHandle::Reset() {
  if (!ok()) return;
  // Reads the counter back to zero, or the pipe empty.
  char drained[64];
  while (::read(static_cast<int>(handle_), drained, sizeof drained) > 0) {
  }
}

bool WakeHandle::Wait(int64_t timeoutMilliseconds) const {
  const udp_platform::WaitBudget budget(timeoutMilliseconds);
  for (;;) {
    const int64_t left = budget.Left();
    const int wait = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    if (!ok()) {
      if (wait == 0) return false;
      ::poll(nullptr, 0, wait);
      continue;
    }
    pollfd waiting{static_cast<int>(handle_), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, wait);
    if (ready > 0) return true;
    if (ready == 0) return false;
  }
}

UdpSocket::~UdpSocket() { Close(); }

bool UdpSocket::Adopt(intptr_t socket, int* /*code*/) {
  handle_ = socket;
  return true;
}

bool UdpSocket::ReadyToReceive(std::string* err) {
  if (!is_open()) {
    *err = SystemError(EBADF);
    return false;
  }
  if (batch_ == nullptr) {
    void* slots = ::mmap(nullptr, kReceiveBatch * kMaxDatagram, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (slots == MAP_FAILED) {
      *err = SystemError(errno);
      return false;
    }
    batch_ = slots;
  }
  return true;
}

bool UdpSocket::TakeQueued(DatagramBatch* batch, std::string* err, bool* failed) {
  const int fd = static_cast<int>(handle_);
  char* const slots = static_cast<char*>(batch_);
  // MSG_TRUNC makes each length the datagram's real one, so one that did
  // not fit is noticed instead of handed on cut short.
#ifdef __linux__
  iovec buffers[kReceiveBatch];
  mmsghdr messages[kReceiveBatch];
  sockaddr_storage from[kReceiveBatch];
  for (size_t i = 0; i < kReceiveBatch; ++i) {
    buffers[i] = {slots + i * kMaxDatagram, kMaxDatagram};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &buffers[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &from[i];
    messages[i].msg_hdr.msg_namelen = sizeof from[i];
  }
  const int count = ::recvmmsg(fd, messages, kReceiveBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  for (int i = 0; i < count; ++i) {
    batch->Add(slots + i * kMaxDatagram, messages[i].msg_len, ToSender(from[i]));
  }
  if (count > 0) return true;
#else
  size_t count = 0;
  for (; count < kReceiveBatch; ++count) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t length =
        ::recvfrom(fd, slots + count * kMaxDatagram, kMaxDatagram, MSG_DONTWAIT | MSG_TRUNC,
                   reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (length < 0) break;
    batch->Add(slots + count * kMaxDatagram, static_cast<size_t>(length), ToSender(from));
  }
  if (count > 0) return true;
#endif
  // EAGAIN: nothing queued (or a datagram with a bad checksum went away).
  if (!WouldBlock(errno)) {
    *err = SystemError(errno);
    *failed = true;
  }
  return false;
}

UdpSocket::Result UdpSocket::WaitForDatagrams(const WakeHandle& wake, std::string* err) {
  const int fd = static_cast<int>(handle_);
#ifdef __linux__
  if (ownerWaits_ != kInvalid) {
    const int waited = WaitOnSet(static_cast<int>(ownerWaits_), fd, -1);
    if (waited < 0) {
      *err = SystemError(errno);
      return Result::kError;
    }
    // A datagram queued together with the wake is still taken first.
    return waited == 2 ? Result::kWoken : Result::kReceived;
  }
#endif
  pollfd waiting[2] = {{fd, POLLIN, 0}, {static_cast<int>(wake.handle_), POLLIN, 0}};
  const int ready = wake.ok() ? ::poll(waiting, 2, -1)
                              : ::poll(waiting, 1, static_cast<int>(kFallbackWindowMilliseconds));
  if (ready < 0 && errno != EINTR) {
    *err = SystemError(errno);
    return Result::kError;
  }
  if (ready == 0) return Result::kTimeout;
  // A datagram queued together with the wake is still taken first.
  if (ready > 0 && (waiting[0].revents & POLLIN) == 0 && waiting[1].revents != 0) {
    return Result::kWoken;
  }
  return Result::kReceived;  // something is queued: read again
}

bool UdpSocket::ShareWith(const WakeHandle& ownerWake, const WakeHandle& helperWork) {
#ifdef __linux__
  if (!is_open() || !ownerWake.ok() || !helperWork.ok() || helperWaits_ != kInvalid) return false;
  const int fd = static_cast<int>(handle_);
  // The helper's set first: of two exclusive waiters, the first is woken
  // while it waits, the other only while it does not.
  const int helper = ExclusiveWaitSet(fd, static_cast<int>(helperWork.handle_));
  if (helper < 0) return false;
  const int owner = ExclusiveWaitSet(fd, static_cast<int>(ownerWake.handle_));
  if (owner < 0) {
    ::close(helper);
    return false;
  }
  helperWaits_ = helper;
  ownerWaits_ = owner;
  return true;
#else
  (void)ownerWake;
  (void)helperWork;
  return false;
#endif
}

UdpSocket::Result UdpSocket::WaitAsSharedHelper(int64_t timeoutMilliseconds) {
#ifdef __linux__
  const int wait = static_cast<int>(std::clamp<int64_t>(timeoutMilliseconds, -1, INT_MAX));
  switch (WaitOnSet(static_cast<int>(helperWaits_), static_cast<int>(handle_), wait)) {
    case 1:
      return Result::kReceived;
    case 2:
      return Result::kWoken;
    case 0:
      return Result::kTimeout;
    default:
      return Result::kError;
  }
#else
  (void)timeoutMilliseconds;
  return Result::kError;
#endif
}

void UdpSocket::Close() {
  for (intptr_t* set : {&ownerWaits_, &helperWaits_}) {
    if (*set != kInvalid) ::close(static_cast<int>(*set));
    *set = kInvalid;
  }
  if (batch_ != nullptr) {
    ::munmap(batch_, kReceiveBatch * kMaxDatagram);
    batch_ = nullptr;
  }
  if (handle_ == kInvalid) return;
  ::close(static_cast<int>(handle_));
  handle_ = kInvalid;
}

}  // namespace tarnwick
