// Receiving UDP datagrams on a local port.
//
// UdpSocket is the platform seam: vhg_udp_posix.cc implements it with BSD
// sockets (a Windows file would sit beside it). Portable code never sees a
// platform type.
#ifndef TARNWICK_INTERNAL_VHG_UDP_VHG_UDP_H_
#define TARNWICK_INTERNAL_VHG_UDP_VHG_UDP_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick {

// The largest UDP payload; a datagram is always received whole.
inline constexpr size_t kMaxDatagram = 65535;
// Received datagrams shorter than this are handed on padded with zero bytes.
inline constexpr size_t kDatagramBufferSize = 1024;
// The receive buffer asked of the kernel, so that datagrams arriving during
// an upload wait in the socket's queue. The kernel may grant less.
inline constexpr int kReceiveBufferBytes = 1 << 20;

// One bound UDP socket on the wildcard address: IPv6 with IPV6_V6ONLY off, so
// it receives IPv4 and IPv6 alike, falling back to IPv4 where the host has no
// IPv6. Not thread-safe: one thread owns it.
class UdpSocket {
 public:
  enum class Result { kReceived, kTimeout, kError };

  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds port on every local address. On failure returns false and sets
  // *err to the system's text (port in use, out of range, no permission).
  bool Bind(int64_t port, std::string* err);

  // Waits at most timeoutMilliseconds for one datagram. kReceived: *data
  // holds the datagram's bytes (its real length, up to kMaxDatagram) and
  // *sender, unless it is null, "address:port" ("[address]:port" for IPv6). kTimeout: nothing
  // arrived. kError: *err holds the system's text.
  Result Receive(int64_t timeoutMilliseconds, std::string* data, std::string* sender,
                 std::string* err);

  void Close();
  bool is_open() const { return handle_ != kInvalid; }

 private:
  static constexpr intptr_t kInvalid = -1;
  intptr_t handle_ = kInvalid;
  // Room for the largest datagram, kept between receives so that none pays
  // for clearing 64 KiB.
  std::string buffer_;
};

// Readies the socket layer and logs "Networking initialized". The first
// thing the program does, before any other output.
void InitNetworking();
// The platform part of InitNetworking. On POSIX it ignores SIGPIPE, so a
// write to a connection the peer has closed fails instead of ending the
// process.
void InitSocketLayer();

// One-shot receive: binds port, waits at most timeoutMilliseconds for one
// datagram and releases the port. On success returns true and fills *buffer
// with the datagram followed by zero bytes up to kDatagramBufferSize (a longer
// datagram is returned whole). A bind or receive failure is logged; a time-out
// is silent. doLog adds "UDP server up and listening on 0.0.0.0:<port>" and
// "Received from UDP client : <sender>".
bool WaitOnUDP(int64_t port, int64_t timeoutMilliseconds, bool doLog, std::string* buffer);

// Pads a received datagram with zero bytes up to kDatagramBufferSize.
std::string PadDatagram(std::string datagram);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_UDP_VHG_UDP_H_
