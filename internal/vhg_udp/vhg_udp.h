// Receiving UDP datagrams on a local port.
//
// UdpSocket and WakeHandle are the platform seam: vhg_udp_posix.cc
// implements them with BSD sockets and an eventfd (a pipe where there is
// none), vhg_udp_win32.cc with Winsock and events. Bind and the sender's text
// are the same on both and live in vhg_udp.cc, which asks the pair for the
// rest through vhg_udp_platform.h. Portable code never sees a platform type.
#ifndef TARNWICK_INTERNAL_VHG_UDP_VHG_UDP_H_
#define TARNWICK_INTERNAL_VHG_UDP_VHG_UDP_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick {

// The largest UDP payload; a datagram is always received whole.
inline constexpr size_t kMaxDatagram = 65535;
// The receive buffer asked of the kernel, so that a burst sent faster than
// it is read waits in the socket's queue. Linux grants at most
// net.core.rmem_max (and doubles it for its bookkeeping).
inline constexpr int kReceiveBufferBytes = 8 << 20;
// The most datagrams UdpSocket::ReceiveBatch takes in one call.
inline constexpr size_t kReceiveBatch = 32;

// Ends a wait in UdpSocket::ReceiveBatch (or WakeHandle::Wait) from another
// thread. Once signalled it stays signalled: every wait on it afterwards
// returns at once. Signal is safe from any thread.
class WakeHandle {
 public:
  WakeHandle();
  ~WakeHandle();
  WakeHandle(const WakeHandle&) = delete;
  WakeHandle& operator=(const WakeHandle&) = delete;

  void Signal();
  // Waits at most timeoutMilliseconds; true when signalled.
  bool Wait(int64_t timeoutMilliseconds) const;
  // False when the system gave no handle (out of descriptors): waits on it
  // then end after a short window instead of never, so a caller looking at
  // its own flag between waits still stops.
  bool ok() const { return handle_ != kInvalid; }

 private:
  friend class UdpSocket;
  static constexpr intptr_t kInvalid = -1;
  intptr_t handle_ = kInvalid;    // what a wait watches
  intptr_t writeEnd_ = kInvalid;  // a pipe's other end, where there is no eventfd
};

// One bound UDP socket on the wildcard address: IPv6 with IPV6_V6ONLY off, so
// it receives IPv4 and IPv6 alike, falling back to IPv4 where the host has no
// IPv6. Not thread-safe: one thread owns it.
class UdpSocket {
 public:
  // The wait without a wake handle gives up after this long, and the
  // caller looks at its flags again.
  static constexpr int64_t kFallbackWindowMilliseconds = 250;

  enum class Result { kReceived, kTimeout, kError, kWoken };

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
  // arrived. kError: *err holds the system's text. Kept for the tests, which
  // read one datagram at a time; the listeners receive with ReceiveBatch.
  Result Receive(int64_t timeoutMilliseconds, std::string* data, std::string* sender,
                 std::string* err);

  // Waits with no time-out until a datagram is queued or wake is signalled,
  // then appends to *datagrams, in arrival order, what is queued, up to
  // kReceiveBatch datagrams, without waiting again. Datagrams come before
  // the wake: as long as some are queued, the result is kReceived.
  // kWoken: wake is signalled and nothing is queued (kTimeout instead when
  // wake has no handle and its fallback window passed). kError: *err holds
  // the system's text; datagrams received before the failure are appended
  // all the same. senders, unless it is null, gets each appended datagram's
  // sender, "address:port" as Receive writes it, at the same index.
  Result ReceiveBatch(const WakeHandle& wake, std::vector<std::string>* datagrams, std::string* err,
                      std::vector<std::string>* senders = nullptr);

  void Close();
  bool is_open() const { return handle_ != kInvalid; }

 private:
  // The platform's last step of Bind: takes socket, bound, as this one's.
  // On failure closes it and returns false with *code set.
  bool Adopt(intptr_t socket, int* code);

  static constexpr intptr_t kInvalid = -1;
  intptr_t handle_ = kInvalid;
  // Windows: the event the socket sets when a datagram is queued.
  [[maybe_unused]] intptr_t event_ = kInvalid;
  // Room for the largest datagram, kept between receives so that none pays
  // for clearing 64 KiB.
  std::string buffer_;
  // POSIX: kReceiveBatch slots of kMaxDatagram bytes for ReceiveBatch,
  // mapped on first use; the system backs only the pages datagrams touch.
  void* batch_ = nullptr;
};

// Readies the socket layer and logs "Networking initialized". The first
// thing the program does, before any other output.
void InitNetworking();
// The platform part of InitNetworking. On POSIX it ignores SIGPIPE, so a
// write to a connection the peer has closed fails instead of ending the
// process.
void InitSocketLayer();

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_UDP_VHG_UDP_H_
