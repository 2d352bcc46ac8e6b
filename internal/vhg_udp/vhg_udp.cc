/*
 * Binds a UDP socket, gathers its datagrams into batches and writes senders as text, leaving the
 * system calls to udp_platform and to UdpSocket's platform methods. Either Bind gets a bound
 * socket from BindWildcard and passes it to Adopt, and the receiving calls then work on it.
 * ReceiveBatch alternates TakeBatch, which does not wait, with Wait. Datagrams land in a
 * DatagramBatch as slots that index one shared byte buffer.
 */
#include "internal/vhg_udp/vhg_udp.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_udp/vhg_udp_platform.h"

namespace tarnwick {
namespace {

constexpr int64_t kHighestPort = 65535;

std::string Ipv4Text(const uint8_t* bytes) {
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
         std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

}  // namespace

std::string SenderText(const DatagramSender& from) {
  const std::string port = std::to_string(from.port);
  if (from.family == DatagramSender::kIpv4) return Ipv4Text(from.bytes) + ":" + port;
  if (from.family != DatagramSender::kIpv6) return "unknown sender";
  constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // A mapped sender carries its IPv4 address in bytes 12 to 15, after the twelve prefix bytes.
  if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), from.bytes)) {
    return Ipv4Text(from.bytes + 12) + ":" + port;
  }
  std::string address = udp_platform::Ipv6Text(from.bytes);
  if (from.scope != 0) {
    const std::string scope = udp_platform::ScopeText(from.scope);
    // With no scope text the "%" is left out too.
    if (!scope.empty()) address += "%" + scope;
  }
  return "[" + address + "]:" + port;
}

void DatagramBatch::Add(const char* data, size_t length, const DatagramSender& from) {
  const bool oversized = IsOversized(length);
  // Bytes() is then empty for this slot, just as for a genuine zero-length datagram; only
  // oversized() tells the two apart.
  if (oversized) length = 0;
  // The offset is the buffer's size before the append: datagrams of 10 and 5 bytes get offsets 0
  // and 10. Unlike a pointer, it stays right when bytes_ reallocates.
  slots_.push_back(Slot{bytes_.size(), static_cast<uint32_t>(length), oversized, from});
  if (length > 0) bytes_.append(data, length);
}

size_t DatagramBatch::Cost() const {
  // What the allocator keeps for each of the two allocations besides what
  // was asked, the batch itself where it is queued, and the queue's own keep.
  constexpr size_t kPerAllocation = 16;
  constexpr size_t kKeep = 2 * kPerAllocation + sizeof(DatagramBatch) + 32;
  // Capacities rather than sizes, because room reserved but not filled takes memory too.
  return bytes_.capacity() + slots_.capacity() * sizeof(Slot) + kKeep;
}

bool UdpSocket::Bind(int64_t port, std::string* err) {
  // Closing comes before the port check, so a failed Bind leaves no earlier socket open.
  Close();
  const std::string label = "UDP port " + std::to_string(port) + ": ";
  if (port < 0 || port > kHighestPort) {
    *err = label + "port out of range (1 to 65535)";
    return false;
  }
  const auto port16 = static_cast<uint16_t>(port);
  int code = 0;
  intptr_t socket = udp_platform::BindWildcard(port16, true, &code);
  // Only a code that means the host lacks IPv6 leads to the IPv4 attempt; any other failure, such
  // as a port in use, is reported as it is.
  if (socket == udp_platform::kNoSocket && udp_platform::NoIpv6(code)) {
    socket = udp_platform::BindWildcard(port16, false, &code);
  }
  if (socket == udp_platform::kNoSocket || !Adopt(socket, &code)) {
    *err = label + udp_platform::ErrorText(code);
    return false;
  }
  return true;
}

bool UdpSocket::Bind(int64_t port, std::string_view multicastGroup, std::string* err) {
  if (multicastGroup.empty()) {
    if (!Bind(port, err)) return false;
    // The plain Bind leaves *err untouched on success, but here an empty *err is what tells the
    // caller that nothing went wrong.
    err->clear();
    return true;
  }
  Close();
  const std::string label = "UDP port " + std::to_string(port) + ": ";
  uint8_t group[4];
  if (!ParseMulticastGroup(multicastGroup, &group)) {
    *err = label + "\"" + std::string(multicastGroup) +
           "\" is not a multicast group address (224.0.0.0 to 239.255.255.255)";
    return false;
  }
  if (port < 0 || port > kHighestPort) {
    *err = label + "port out of range (1 to 65535)";
    return false;
  }
  int code = 0;
  const intptr_t socket =
      udp_platform::BindWildcard(static_cast<uint16_t>(port), false, &code, /*shared=*/true);
  if (socket == udp_platform::kNoSocket || !Adopt(socket, &code)) {
    *err = label + udp_platform::ErrorText(code);
    return false;
  }
  // Loopback first: WSJT-X on this computer sends there when the group's
  // route leads nowhere else.
  constexpr uint8_t kLoopback[4] = {127, 0, 0, 1};
  constexpr uint8_t kDefaultInterface[4] = {0, 0, 0, 0};
  const int onLoopback = udp_platform::JoinGroup(handle_, group, kLoopback);
  int onDefault = udp_platform::JoinGroup(handle_, group, kDefaultInterface);
  // If the loopback join already made the socket a member where the default join leads, the second
  // join's complaint counts as success.
  if (onLoopback == 0 && udp_platform::AlreadyMember(onDefault)) onDefault = 0;
  const std::string joining = label + "join " + std::string(multicastGroup) + " on ";
  if (onLoopback != 0 && onDefault != 0) {
    *err = joining + "loopback: " + udp_platform::ErrorText(onLoopback) +
           "; on the default interface: " + udp_platform::ErrorText(onDefault);
    // Adopt has already made the socket this object's own, so without this a failed Bind would
    // leave is_open() true.
    Close();
    return false;
  }
  err->clear();
  if (onLoopback != 0 || onDefault != 0) {
    *err = joining + (onLoopback != 0 ? "loopback" : "the default interface") +
           " failed: " + udp_platform::ErrorText(onLoopback != 0 ? onLoopback : onDefault);
  }
  return true;
}

UdpSocket::Result UdpSocket::ReceiveBatch(const WakeHandle& wake, DatagramBatch* batch,
                                          std::string* err) {
  for (;;) {
    // Read before waiting: in a burst the next datagrams are already queued
    // and a wait would only cost time.
    const Result taken = TakeBatch(batch, err);
    // From TakeBatch, kTimeout means that nothing was queued, and only then is a wait worthwhile.
    if (taken != Result::kTimeout) return taken;
    const Result waited = Wait(wake, err);
    // Here kReceived only says that a datagram is queued, so the loop goes back to take it. If a
    // second thread took it first, TakeBatch finds nothing and the wait starts over.
    if (waited != Result::kReceived) return waited;
  }
}

UdpSocket::Result UdpSocket::TakeBatch(DatagramBatch* batch, std::string* err) {
  if (!ReadyToReceive(err)) return Result::kError;
  bool failed = false;
  if (TakeQueued(batch, err, &failed)) return Result::kReceived;
  return failed ? Result::kError : Result::kTimeout;
}

UdpSocket::Result UdpSocket::Wait(const WakeHandle& wake, std::string* err) {
  if (!ReadyToReceive(err)) return Result::kError;
  return WaitForDatagrams(wake, err);
}

UdpSocket::Result UdpSocket::WaitAsHelper(const WakeHandle& work, int64_t timeoutMilliseconds,
                                          bool watchSocket) {
  // The helper's wait set stays invalid until the socket is shared, and until then the helper
  // waits for work alone.
  if (watchSocket && helperWaits_ != kInvalid) {
    const Result waited = WaitAsSharedHelper(timeoutMilliseconds);
    if (waited != Result::kError) return waited;
    // The wait set failed: this wait is for the work alone.
  }
  // No end is some weeks: the helper looks at its flags and waits again.
  const int64_t wait = timeoutMilliseconds < 0 ? INT32_MAX : timeoutMilliseconds;
  return work.Wait(wait) ? Result::kWoken : Result::kTimeout;
}

// On failure *group may be partly written: "224.1.x" stores 224 and 1 before it returns false.
bool ParseMulticastGroup(std::string_view text, uint8_t (*group)[4]) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    int value = 0;
    // Reading stops at a fourth digit, which is enough to reject "1234" below and keeps value at
    // 9999 or less, so it cannot overflow. Leading zeros pass and are read as decimal: "010" is
    // 10.
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + (text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    (*group)[part] = static_cast<uint8_t>(value);
    text.remove_prefix(digits);
  }
  // Text left after the fourth number fails, and the first number alone decides whether the
  // address is multicast.
  return text.empty() && (*group)[0] >= 224 && (*group)[0] <= 239;
}

void InitNetworking() {
  InitSocketLayer();
  vhg_logger::Get().Log("Networking initialized", "");
}

}  // namespace tarnwick
