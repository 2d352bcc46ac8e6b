// UdpSocket with Winsock 2, WakeHandle with an event. A bound socket sets
// its own event (WSAEventSelect) when a datagram is queued, so a receive
// waits on that event and the wake handle's together.

// winsock2.h before the headers that build on it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "internal/vhg_udp/vhg_udp.h"
#include "internal/vhg_udp/vhg_udp_platform.h"
#include "internal/vhg_win32/vhg_win32.h"

namespace tarnwick {
namespace {

constexpr WORD kWinsockVersion = MAKEWORD(2, 2);

// The failures a user meets at a bind are told in the words POSIX uses, so
// the log and its advice read the same on both systems; others get the
// system's text.
std::string SystemError(int code) {
  switch (code) {
    case WSAEADDRINUSE:
      return "Address already in use";
    case WSAEACCES:
      return "Permission denied";
    case WSAEADDRNOTAVAIL:
      return "Cannot assign requested address";
    default:
      return WindowsErrorText(static_cast<unsigned long>(code));
  }
}

// A datagram socket of the given family that child processes do not inherit.
SOCKET OpenDatagramSocket(int family) {
  SOCKET s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    // Windows 7 without its update knows no WSA_FLAG_NO_HANDLE_INHERIT.
    s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) {
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
  }
  return s;
}

// Everything a bound socket needs besides its address: sole use of the port
// unless shared (as on POSIX, another program cannot bind it too, even with
// SO_REUSEADDR),
// a large receive queue, non-blocking reads, and no WSAECONNRESET from an
// ICMP port-unreachable. Returns 0 or the failing call's error code.
int Prepare(SOCKET s, bool shared) {
  BOOL on = TRUE;
  // A shared port is bound with SO_REUSEADDR instead, as the other programs
  // on a multicast group bind it.
  if (::setsockopt(s, SOL_SOCKET, shared ? SO_REUSEADDR : SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return ::WSAGetLastError();
  }
  int size = kReceiveBufferBytes;
  // The system may grant less; a smaller queue still works.
  (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return ::WSAGetLastError();
  // Receive also tolerates WSAECONNRESET, for systems that refuse this.
  BOOL report = FALSE;
  DWORD returned = 0;
  (void)::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
                   nullptr);
  return 0;
}

// The sender in from, as the portable part keeps it.
DatagramSender ToSender(const sockaddr_storage& from) {
  DatagramSender sender;
  if (from.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
    sender.family = DatagramSender::kIpv4;
    std::memcpy(sender.bytes, &v4.sin_addr, sizeof v4.sin_addr);
    sender.port = ::ntohs(v4.sin_port);
  } else if (from.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
    sender.family = DatagramSender::kIpv6;
    std::memcpy(sender.bytes, &v6.sin6_addr, sizeof sender.bytes);
    sender.port = ::ntohs(v6.sin6_port);
    sender.scope = v6.sin6_scope_id;
  }
  return sender;
}

// Waits for the socket's event (and wake's, when given) at most
// timeoutMilliseconds, or without end for INFINITE. Returns the index of
// the event that ended the wait, WSA_WAIT_TIMEOUT or WSA_WAIT_FAILED.
DWORD WaitForEvents(SOCKET s, WSAEVENT socketEvent, HANDLE wake, DWORD timeoutMilliseconds) {
  WSAEVENT events[2] = {socketEvent, wake};
  const DWORD count = wake != nullptr ? 2 : 1;
  const DWORD ended = ::WSAWaitForMultipleEvents(count, events, FALSE, timeoutMilliseconds, FALSE);
  if (ended == WSA_WAIT_EVENT_0) {
    // Resets the socket's event; the next failed recvfrom rearms it.
    WSANETWORKEVENTS happened;
    (void)::WSAEnumNetworkEvents(s, socketEvent, &happened);
  }
  return ended;
}

// One non-blocking recvfrom into buffer, which holds the largest datagram
// there is. Returns 1 for a datagram, with *length its length (one past
// kMaxDatagram when Windows refused it as larger than the buffer) and *from
// its sender; 0 when none is queued; -1 with *err set on a failure.
int ReceiveOne(SOCKET s, std::string* buffer, size_t* length, DatagramSender* from,
               std::string* err) {
  // Windows refuses (WSAEMSGSIZE) a datagram larger than the buffer.
  buffer->resize(kMaxDatagram);
  sockaddr_storage address{};
  int addressLength = sizeof address;
  const int got = ::recvfrom(s, buffer->data(), static_cast<int>(buffer->size()), 0,
                             reinterpret_cast<sockaddr*>(&address), &addressLength);
  const int code = got == SOCKET_ERROR ? ::WSAGetLastError() : 0;
  if (got != SOCKET_ERROR || code == WSAEMSGSIZE) {
    *length = got != SOCKET_ERROR ? static_cast<size_t>(got) : kMaxDatagram + 1;
    *from = ToSender(address);
    return 1;
  }
  // WSAEWOULDBLOCK: nothing queued, or the datagram went away;
  // WSAECONNRESET: an ICMP port-unreachable, which says nothing about this
  // socket.
  if (code == WSAEWOULDBLOCK || code == WSAECONNRESET || code == WSAENETRESET || code == WSAEINTR) {
    return 0;
  }
  *err = SystemError(code);
  return -1;
}

}  // namespace

namespace udp_platform {

intptr_t BindWildcard(uint16_t port, bool dualStack, int* code, bool shared) {
  const int family = dualStack ? AF_INET6 : AF_INET;
  SOCKET s = OpenDatagramSocket(family);
  if (s == INVALID_SOCKET) {
    *code = ::WSAGetLastError();
    return kNoSocket;
  }
  DWORD off = 0;
  if (dualStack && ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                                sizeof off) != 0) {
    // A system that keeps IPv6 sockets IPv6-only is served by the IPv4 socket.
    *code = WSAEAFNOSUPPORT;
    ::closesocket(s);
    return kNoSocket;
  }
  sockaddr_in6 v6{};
  sockaddr_in v4{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_any;
  v6.sin6_port = ::htons(port);
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = ::htonl(INADDR_ANY);
  v4.sin_port = ::htons(port);
  *code = Prepare(s, shared);
  if (*code == 0) {
    const int bound = dualStack ? ::bind(s, reinterpret_cast<const sockaddr*>(&v6), sizeof v6)
                                : ::bind(s, reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    if (bound != 0) *code = ::WSAGetLastError();
  }
  if (*code != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  return static_cast<intptr_t>(s);
}

int JoinGroup(intptr_t socket, const uint8_t (&group)[4], const uint8_t (&interfaceAddress)[4]) {
  ip_mreq request{};
  std::memcpy(&request.imr_multiaddr, group, sizeof group);
  std::memcpy(&request.imr_interface, interfaceAddress, sizeof interfaceAddress);
  if (::setsockopt(static_cast<SOCKET>(socket), IPPROTO_IP, IP_ADD_MEMBERSHIP,
                   reinterpret_cast<const char*>(&request), sizeof request) != 0) {
    return ::WSAGetLastError();
  }
  return 0;
}

bool AlreadyMember(int code) { return code == WSAEADDRINUSE || code == WSAEINVAL; }

bool NoIpv6(int code) {
  return code == WSAEAFNOSUPPORT || code == WSAEPROTONOSUPPORT || code == WSAEADDRNOTAVAIL ||
         code == WSAEPFNOSUPPORT;
}

std::string ErrorText(int code) { return SystemError(code); }

std::string Ipv6Text(const uint8_t (&bytes)[16]) {
  char text[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET6, bytes, text, sizeof text);
  return text;
}

// Windows writes a zone as its number.
std::string ScopeText(uint32_t scope) { return std::to_string(scope); }

}  // namespace udp_platform

WakeHandle::WakeHandle() {
  // Manual reset: once signalled, it stays so until Reset.
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event != nullptr) handle_ = reinterpret_cast<intptr_t>(event);
}

WakeHandle::~WakeHandle() {
  if (ok()) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void WakeHandle::Signal() {
  if (ok()) ::SetEvent(reinterpret_cast<HANDLE>(handle_));
}

void WakeHandle::Reset() {
  if (ok()) ::ResetEvent(reinterpret_cast<HANDLE>(handle_));
}

bool WakeHandle::Wait(int64_t timeoutMilliseconds) const {
  const auto wait = static_cast<DWORD>(std::clamp<int64_t>(timeoutMilliseconds, 0, INT_MAX));
  if (!ok()) {
    ::Sleep(wait);
    return false;
  }
  return ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), wait) == WAIT_OBJECT_0;
}

void InitSocketLayer() {
  WSADATA data;
  // Winsock stays ready until the process ends. A failure shows at the first
  // bind, with its reason.
  (void)::WSAStartup(kWinsockVersion, &data);
}

UdpSocket::~UdpSocket() { Close(); }

bool UdpSocket::Adopt(intptr_t socket, int* code) {
  const auto s = static_cast<SOCKET>(socket);
  WSAEVENT event = ::WSACreateEvent();
  if (event == WSA_INVALID_EVENT || ::WSAEventSelect(s, event, FD_READ) != 0) {
    *code = ::WSAGetLastError();
    if (event != WSA_INVALID_EVENT) ::WSACloseEvent(event);
    ::closesocket(s);
    return false;
  }
  handle_ = socket;
  event_ = reinterpret_cast<intptr_t>(event);
  return true;
}

bool UdpSocket::ReadyToReceive(std::string* err) {
  if (is_open()) return true;
  *err = SystemError(WSAENOTSOCK);
  return false;
}

bool UdpSocket::TakeQueued(DatagramBatch* batch, std::string* err, bool* failed) {
  const auto s = static_cast<SOCKET>(handle_);
  size_t count = 0;
  for (; count < kReceiveBatch; ++count) {
    size_t length = 0;
    DatagramSender from;
    const int got = ReceiveOne(s, &buffer_, &length, &from, err);
    if (got < 0) *failed = true;
    if (got <= 0) break;
    batch->Add(buffer_.data(), length, from);
  }
  return count > 0;
}

UdpSocket::Result UdpSocket::WaitForDatagrams(const WakeHandle& wake, std::string* err) {
  const auto s = static_cast<SOCKET>(handle_);
  HANDLE wakeEvent = wake.ok() ? reinterpret_cast<HANDLE>(wake.handle_) : nullptr;
  const DWORD ended =
      WaitForEvents(s, reinterpret_cast<WSAEVENT>(event_), wakeEvent,
                    wake.ok() ? INFINITE : static_cast<DWORD>(kFallbackWindowMilliseconds));
  if (ended == WSA_WAIT_TIMEOUT) return Result::kTimeout;
  if (ended == WSA_WAIT_FAILED) {
    *err = SystemError(::WSAGetLastError());
    return Result::kError;
  }
  if (ended == WSA_WAIT_EVENT_0 + 1) {
    // A datagram queued together with the wake is still taken first: only
    // an empty socket makes the wake count.
    char probe;
    const int peeked = ::recv(s, &probe, 1, MSG_PEEK);
    if (peeked == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) return Result::kWoken;
  }
  return Result::kReceived;  // something is queued: read again
}

// Windows has no waiter that a datagram wakes alone: the helper waits for
// its work only.
bool UdpSocket::ShareWith(const WakeHandle& /*ownerWake*/, const WakeHandle& /*helperWork*/) {
  return false;
}

UdpSocket::Result UdpSocket::WaitAsSharedHelper(int64_t /*timeoutMilliseconds*/) {
  return Result::kError;
}

void UdpSocket::Close() {
  if (handle_ == kInvalid) return;
  ::closesocket(static_cast<SOCKET>(handle_));
  handle_ = kInvalid;
  if (event_ != kInvalid) ::WSACloseEvent(reinterpret_cast<WSAEVENT>(event_));
  event_ = kInvalid;
}

}  // namespace tarnwick
