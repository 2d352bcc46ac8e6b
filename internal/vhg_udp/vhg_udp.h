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
#include <string_view>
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

// Who sent a datagram, as the system gave it: written out as text only when
// a reader asks (see DatagramBatch::sender), not on the receiving thread.
struct DatagramSender {
  enum Family : uint8_t { kUnknown, kIpv4, kIpv6 };
  Family family = kUnknown;
  uint16_t port = 0;
  uint32_t scope = 0;      // IPv6 scope id, 0 for none
  uint8_t bytes[16] = {};  // the address, in network order (IPv4: the first 4)
};

// "a.b.c.d:port", or "[v6address]:port" ("%" and the scope added for a
// scoped address). An IPv4 sender reaching the dual-stack socket appears as
// an IPv4-mapped IPv6 address and is written as plain IPv4.
std::string SenderText(const DatagramSender& from);

// Whether a datagram of length bytes is too long to be kept: it is dropped
// whole, never handed on cut short. The one rule both platforms apply.
inline bool IsOversized(size_t length) { return length > kMaxDatagram; }

// The line that tells of a dropped oversized datagram, followed by its
// sender.
inline constexpr char kOversizedLine[] = "Dropped a datagram longer than 65535 bytes from:";

// Received datagrams in arrival order: their bytes one after another in one
// buffer, each with its sender as the system gave it. A batch costs two
// allocations however many datagrams it holds; a copy holds just what it
// needs. A datagram too long to keep is a slot with no bytes and oversized()
// true, so that whoever reads the batch tells of it in its place.
class DatagramBatch {
 public:
  // Room kept per datagram besides its bytes, counted by Cost.
  struct Slot {
    size_t offset;
    uint32_t length;
    bool oversized;
    DatagramSender from;
  };

  // Adds a datagram of length bytes at data (or, when IsOversized(length),
  // only the note that one was dropped).
  void Add(const char* data, size_t length, const DatagramSender& from);
  void clear() {
    bytes_.clear();
    slots_.clear();
  }

  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  std::string_view bytes(size_t i) const {
    return std::string_view(bytes_).substr(slots_[i].offset, slots_[i].length);
  }
  bool oversized(size_t i) const { return slots_[i].oversized; }
  const DatagramSender& from(size_t i) const { return slots_[i].from; }
  std::string sender(size_t i) const { return SenderText(slots_[i].from); }
  // The memory this batch takes: its bytes, its slots and the allocations'
  // own keep.
  size_t Cost() const;

 private:
  std::string bytes_;
  std::vector<Slot> slots_;
};

// Ends a wait in UdpSocket::ReceiveBatch (or WakeHandle::Wait) from another
// thread. Once signalled it stays signalled until Reset: every wait on it
// afterwards returns at once. Signal is safe from any thread.
class WakeHandle {
 public:
  WakeHandle();
  ~WakeHandle();
  WakeHandle(const WakeHandle&) = delete;
  WakeHandle& operator=(const WakeHandle&) = delete;

  void Signal();
  // Takes the signal back: later waits wait again. For a handle that hands
  // work over again and again; a stop's handle is never reset.
  void Reset();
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
// IPv6. One thread binds, closes and receives; a second may take its
// datagrams while it is idle (ShareWith), the two keeping their TakeBatch
// calls from overlapping.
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
  // The same for a port shared with other programs: with multicastGroup
  // not empty, an IPv4 socket bound with address reuse (other programs that
  // ask for reuse too may bind the port beside it) that joins that group
  // on the loopback interface and on the system's default interface, so
  // that each program receives every datagram sent to the group. Fails
  // (with *err saying why) when the text is no multicast group or neither
  // join succeeds. On success *err is empty, or names the one interface
  // where the join failed, for the caller to log.
  bool Bind(int64_t port, std::string_view multicastGroup, std::string* err);

  // Waits with no time-out until a datagram is queued or wake is signalled,
  // then adds to *batch, in arrival order, what is queued, up to
  // kReceiveBatch datagrams, without waiting again. Datagrams come before
  // the wake: as long as some are queued, the result is kReceived. An
  // oversized datagram is no failure: it takes its place in the batch as
  // dropped. kWoken: wake is signalled and nothing is queued (kTimeout
  // instead when wake has no handle and its fallback window passed).
  // kError: *err holds the system's text; datagrams received before the
  // failure are added all the same.
  Result ReceiveBatch(const WakeHandle& wake, DatagramBatch* batch, std::string* err);

  // ReceiveBatch in its two halves, for a socket whose datagrams two threads
  // take in turn (see ShareWith): what is queued now, up to kReceiveBatch,
  // without waiting (kReceived; kTimeout when nothing is queued; kError),
  // and the wait for a datagram or wake (kReceived when one is queued,
  // kWoken, kError). The caller keeps TakeBatch calls from overlapping.
  Result TakeBatch(DatagramBatch* batch, std::string* err);
  Result Wait(const WakeHandle& wake, std::string* err);

  // Lets a helper thread that waits for work of its own take the socket's
  // datagrams while it is idle, so that a datagram arriving then wakes one
  // thread, not two. Where the system can wake one waiter alone (Linux), a
  // datagram wakes the helper when it waits in WaitAsHelper, and the owner,
  // waiting in Wait or ReceiveBatch with ownerWake, only while the helper is
  // busy. Call once, after Bind and before either thread waits. False where
  // the system cannot: WaitAsHelper then waits for work alone.
  bool ShareWith(const WakeHandle& ownerWake, const WakeHandle& helperWork);

  // The helper's wait, at most timeoutMilliseconds (negative: no end):
  // kWoken when work is signalled, kReceived when a datagram is queued
  // (only with watchSocket, and only once shared), kTimeout otherwise.
  Result WaitAsHelper(const WakeHandle& work, int64_t timeoutMilliseconds, bool watchSocket);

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

  // Steps of ReceiveBatch, in the platform halves: the socket open and its
  // buffers ready (false with *err set otherwise), what is queued now,
  // without waiting (false with nothing added when nothing is; *failed with
  // *err set on a failure), and the wait for the socket or the wake.
  bool ReadyToReceive(std::string* err);
  bool TakeQueued(DatagramBatch* batch, std::string* err, bool* failed);
  Result WaitForDatagrams(const WakeHandle& wake, std::string* err);
  // The helper's wait on its shared set: kError when the set failed.
  Result WaitAsSharedHelper(int64_t timeoutMilliseconds);
  // Linux, once shared: the owner's and the helper's wait sets, each
  // holding the socket as an exclusive waiter beside its own wake handle.
  intptr_t ownerWaits_ = kInvalid;
  intptr_t helperWaits_ = kInvalid;
  // POSIX: kReceiveBatch slots of kMaxDatagram bytes for ReceiveBatch,
  // mapped on first use; the system backs only the pages datagrams touch.
  void* batch_ = nullptr;
};

// An IPv4 multicast group address as dotted decimal, "224.0.0.0" to
// "239.255.255.255", four numbers and nothing else; its bytes in *group.
bool ParseMulticastGroup(std::string_view text, uint8_t (*group)[4]);

// Readies the socket layer and logs "Networking initialized". The first
// thing the program does, before any other output.
void InitNetworking();
// The platform part of InitNetworking. On POSIX it ignores SIGPIPE, so a
// write to a connection the peer has closed fails instead of ending the
// process.
void InitSocketLayer();

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_UDP_VHG_UDP_H_
