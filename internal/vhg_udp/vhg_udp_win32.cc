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
#include "internal/vhg_win32/vhg_win32.h"

namespace tarnwick {
namespace {

constexpr int64_t kHighestPort = 65535;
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

// The errors that mean "this host has no IPv6", as opposed to a failure of
// the port itself.
bool NoIpv6(int code) {
  return code == WSAEAFNOSUPPORT || code == WSAEPROTONOSUPPORT || code == WSAEADDRNOTAVAIL ||
         code == WSAEPFNOSUPPORT;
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
// (as on POSIX, another program cannot bind it too, even with SO_REUSEADDR),
// a large receive queue, non-blocking reads, and no WSAECONNRESET from an
// ICMP port-unreachable. Returns 0 or the failing call's error code.
int Prepare(SOCKET s) {
  BOOL on = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0) {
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

SOCKET BindTo(int family, const sockaddr* address, int length, bool dualStack, int* code) {
  SOCKET s = OpenDatagramSocket(family);
  if (s == INVALID_SOCKET) {
    *code = ::WSAGetLastError();
    return INVALID_SOCKET;
  }
  DWORD off = 0;
  if (dualStack && ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                                sizeof off) != 0) {
    // A system that keeps IPv6 sockets IPv6-only is served by the IPv4 socket.
    *code = WSAEAFNOSUPPORT;
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  *code = Prepare(s);
  if (*code == 0 && ::bind(s, address, length) != 0) *code = ::WSAGetLastError();
  if (*code != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

SOCKET BindDualStack(uint16_t port, int* code) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = ::htons(port);
  return BindTo(AF_INET6, reinterpret_cast<const sockaddr*>(&address), sizeof address, true, code);
}

SOCKET BindIpv4(uint16_t port, int* code) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::htonl(INADDR_ANY);
  address.sin_port = ::htons(port);
  return BindTo(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address, false, code);
}

// "a.b.c.d:port", or "[v6address]:port" ("%zone" added for a scoped address,
// the zone as its number, as Windows writes it). An IPv4 sender reaching the
// dual-stack socket appears as an IPv4-mapped IPv6 address and is written as
// plain IPv4.
std::string SenderText(const sockaddr_storage& from) {
  char text[INET6_ADDRSTRLEN] = "";
  if (from.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(::ntohs(v4.sin_port));
  }
  if (from.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
    const std::string port = std::to_string(::ntohs(v6.sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      in_addr v4{};
      std::memcpy(&v4, v6.sin6_addr.s6_addr + 12, sizeof v4);
      ::inet_ntop(AF_INET, &v4, text, sizeof text);
      return std::string(text) + ":" + port;
    }
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    std::string address = text;
    if (v6.sin6_scope_id != 0) address.append("%").append(std::to_string(v6.sin6_scope_id));
    return "[" + address + "]:" + port;
  }
  return "unknown sender";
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

// One non-blocking recvfrom into *data. Returns 1 for a datagram, 0 when
// none is queued, -1 with *err set on a failure.
int ReceiveOne(SOCKET s, std::string* data, std::string* sender, std::string* err) {
  // Windows refuses (WSAEMSGSIZE) a datagram larger than the buffer, so the
  // buffer holds the largest there is.
  data->resize(kMaxDatagram);
  sockaddr_storage from{};
  int fromLength = sizeof from;
  const int length = ::recvfrom(s, data->data(), static_cast<int>(data->size()), 0,
                                reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (length != SOCKET_ERROR) {
    data->resize(static_cast<size_t>(length));
    if (sender != nullptr) *sender = SenderText(from);
    return 1;
  }
  data->clear();
  const int code = ::WSAGetLastError();
  if (code == WSAEMSGSIZE) {
    *err = "dropped a datagram of more than " + std::to_string(kMaxDatagram) + " bytes";
    return -1;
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

WakeHandle::WakeHandle() {
  // Manual reset and never reset: once signalled, it stays so.
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event != nullptr) handle_ = reinterpret_cast<intptr_t>(event);
}

WakeHandle::~WakeHandle() {
  if (ok()) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void WakeHandle::Signal() {
  if (ok()) ::SetEvent(reinterpret_cast<HANDLE>(handle_));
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

bool UdpSocket::Bind(int64_t port, std::string* err) {
  Close();
  const std::string label = "UDP port " + std::to_string(port) + ": ";
  if (port < 0 || port > kHighestPort) {
    *err = label + "port out of range (1 to 65535)";
    return false;
  }
  const auto port16 = static_cast<uint16_t>(port);
  int code = 0;
  SOCKET s = BindDualStack(port16, &code);
  if (s == INVALID_SOCKET && NoIpv6(code)) s = BindIpv4(port16, &code);
  if (s == INVALID_SOCKET) {
    *err = label + SystemError(code);
    return false;
  }
  WSAEVENT event = ::WSACreateEvent();
  if (event == WSA_INVALID_EVENT || ::WSAEventSelect(s, event, FD_READ) != 0) {
    *err = label + SystemError(::WSAGetLastError());
    if (event != WSA_INVALID_EVENT) ::WSACloseEvent(event);
    ::closesocket(s);
    return false;
  }
  handle_ = static_cast<intptr_t>(s);
  event_ = reinterpret_cast<intptr_t>(event);
  return true;
}

UdpSocket::Result UdpSocket::Receive(int64_t timeoutMilliseconds, std::string* data,
                                     std::string* sender, std::string* err) {
  if (!is_open()) {
    *err = SystemError(WSAENOTSOCK);
    return Result::kError;
  }
  const auto s = static_cast<SOCKET>(handle_);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::max<int64_t>(timeoutMilliseconds, 0));
  for (;;) {
    switch (ReceiveOne(s, data, sender, err)) {
      case 1:
        return Result::kReceived;
      case -1:
        return Result::kError;
      default:
        break;
    }
    const int64_t left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return Result::kTimeout;
    const DWORD ended = WaitForEvents(s, reinterpret_cast<WSAEVENT>(event_), nullptr,
                                      static_cast<DWORD>(std::min<int64_t>(left, INT_MAX)));
    if (ended == WSA_WAIT_TIMEOUT) return Result::kTimeout;
    if (ended == WSA_WAIT_FAILED) {
      *err = SystemError(::WSAGetLastError());
      return Result::kError;
    }
  }
}

UdpSocket::Result UdpSocket::ReceiveBatch(const WakeHandle& wake,
                                          std::vector<std::string>* datagrams, std::string* err,
                                          std::vector<std::string>* senders) {
  if (!is_open()) {
    *err = SystemError(WSAENOTSOCK);
    return Result::kError;
  }
  const auto s = static_cast<SOCKET>(handle_);
  for (;;) {
    // Read before waiting: in a burst the next datagrams are already queued.
    size_t count = 0;
    std::string sender;
    for (; count < kReceiveBatch; ++count) {
      const int got = ReceiveOne(s, &buffer_, &sender, err);
      if (got < 0) return Result::kError;
      if (got == 0) break;
      datagrams->push_back(buffer_);
      if (senders != nullptr) senders->push_back(sender);
    }
    if (count > 0) return Result::kReceived;
    HANDLE wakeEvent = wake.ok() ? reinterpret_cast<HANDLE>(wake.handle_) : nullptr;
    const DWORD ended =
        WaitForEvents(s, reinterpret_cast<WSAEVENT>(event_), wakeEvent,
                      wake.ok() ? INFINITE : static_cast<DWORD>(kFallbackWindowMilliseconds));
    if (ended == WSA_WAIT_TIMEOUT) return Result::kTimeout;
    if (ended == WSA_WAIT_FAILED) {
      *err = SystemError(::WSAGetLastError());
      return Result::kError;
    }
    // A datagram queued together with the wake is still taken first.
    if (ended == WSA_WAIT_EVENT_0 + 1) {
      const int got = ReceiveOne(s, &buffer_, &sender, err);
      if (got < 0) return Result::kError;
      if (got == 0) return Result::kWoken;
      datagrams->push_back(buffer_);
      if (senders != nullptr) senders->push_back(sender);
      return Result::kReceived;
    }
  }
}

void UdpSocket::Close() {
  if (handle_ == kInvalid) return;
  ::closesocket(static_cast<SOCKET>(handle_));
  handle_ = kInvalid;
  if (event_ != kInvalid) ::WSACloseEvent(reinterpret_cast<WSAEVENT>(event_));
  event_ = kInvalid;
}

}  // namespace tarnwick
