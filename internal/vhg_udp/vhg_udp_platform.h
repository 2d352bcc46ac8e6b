// What vhg_udp.cc asks of its platform pair, vhg_udp_posix.cc (BSD sockets)
// and vhg_udp_win32.cc (Winsock), which each define these functions. What is
// the same on both systems (Bind's range check and its dual-stack fallback,
// and how a sender is written) is in vhg_udp.cc once.
#ifndef TARNWICK_INTERNAL_VHG_UDP_VHG_UDP_PLATFORM_H_
#define TARNWICK_INTERNAL_VHG_UDP_VHG_UDP_PLATFORM_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/vhg_udp/vhg_udp.h"

namespace tarnwick {
namespace udp_platform {

inline constexpr intptr_t kNoSocket = -1;

// A socket bound to port on the wildcard address, ready to receive: IPv6
// with IPV6_V6ONLY off when dualStack is true, IPv4 otherwise. The port is
// this socket's alone, unless shared is true: then it is bound with address
// reuse, so that other programs asking for reuse may bind it too. Returns
// kNoSocket with *code set to the system's error on failure.
intptr_t BindWildcard(uint16_t port, bool dualStack, int* code, bool shared = false);

// Joins the IPv4 multicast group on the interface that has the address
// interfaceAddress (0.0.0.0: the interface the system chooses for the
// group). Returns 0 or the system's error code.
int JoinGroup(intptr_t socket, const uint8_t (&group)[4], const uint8_t (&interfaceAddress)[4]);

// Whether code means the socket is a member of that group already (both
// joins reached the same interface).
bool AlreadyMember(int code);

// Whether code means "this host has no IPv6", as opposed to a failure of the
// port itself.
bool NoIpv6(int code);

// The text a log line gives for the system's error code.
std::string ErrorText(int code);

// A datagram's sender as the platform reads it from the system's address.
using Sender = DatagramSender;

// The system's text for an IPv6 address, and for a scope id: the
// interface's name on POSIX, its number on Windows.
std::string Ipv6Text(const uint8_t (&bytes)[16]);
std::string ScopeText(uint32_t scope);

// A wait of at most a given time that is taken up again after each early
// wake (a signal, a datagram gone again): what is left of it.
class WaitBudget {
 public:
  explicit WaitBudget(int64_t timeoutMilliseconds)
      : deadline_(std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(timeoutMilliseconds > 0 ? timeoutMilliseconds : 0)) {}
  // The milliseconds left, rounded up; 0 or less once the time is up.
  int64_t Left() const {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline_ -
                                                        std::chrono::steady_clock::now())
        .count();
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace udp_platform
}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_UDP_VHG_UDP_PLATFORM_H_
