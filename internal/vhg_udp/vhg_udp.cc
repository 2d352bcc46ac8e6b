#include "internal/vhg_udp/vhg_udp.h"

#include <algorithm>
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
  if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), from.bytes)) {
    return Ipv4Text(from.bytes + 12) + ":" + port;
  }
  std::string address = udp_platform::Ipv6Text(from.bytes);
  if (from.scope != 0) {
    const std::string scope = udp_platform::ScopeText(from.scope);
    if (!scope.empty()) address += "%" + scope;
  }
  return "[" + address + "]:" + port;
}

void DatagramBatch::Add(const char* data, size_t length, const DatagramSender& from) {
  const bool oversized = IsOversized(length);
  if (oversized) length = 0;
  slots_.push_back(Slot{bytes_.size(), static_cast<uint32_t>(length), oversized, from});
  if (length > 0) bytes_.append(data, length);
}

size_t DatagramBatch::Cost() const {
  // What the allocator keeps for each of the two allocations besides what
  // was asked, the batch itself where it is queued, and the queue's own keep.
  constexpr size_t kPerAllocation = 16;
  constexpr size_t kKeep = 2 * kPerAllocation + sizeof(DatagramBatch) + 32;
  return bytes_.capacity() + slots_.capacity() * sizeof(Slot) + kKeep;
}

bool UdpSocket::Bind(int64_t port, std::string* err) {
  Close();
  const std::string label = "UDP port " + std::to_string(port) + ": ";
  if (port < 0 || port > kHighestPort) {
    *err = label + "port out of range (1 to 65535)";
    return false;
  }
  const auto port16 = static_cast<uint16_t>(port);
  int code = 0;
  intptr_t socket = udp_platform::BindWildcard(port16, true, &code);
  if (socket == udp_platform::kNoSocket && udp_platform::NoIpv6(code)) {
    socket = udp_platform::BindWildcard(port16, false, &code);
  }
  if (socket == udp_platform::kNoSocket || !Adopt(socket, &code)) {
    *err = label + udp_platform::ErrorText(code);
    return false;
  }
  return true;
}

void InitNetworking() {
  InitSocketLayer();
  vhg_logger::Get().Log("Networking initialized", "");
}

std::string PadDatagram(std::string datagram) {
  if (datagram.size() < kDatagramBufferSize) datagram.resize(kDatagramBufferSize, '\0');
  return datagram;
}

bool WaitOnUDP(int64_t port, int64_t timeoutMilliseconds, bool doLog, std::string* buffer) {
  std::string err;
  UdpSocket socket;
  if (!socket.Bind(port, &err)) {
    vhg_logger::Get().Log(err, "");
    return false;
  }
  if (doLog) {
    vhg_logger::Get().Log("UDP server up and listening on 0.0.0.0:" + std::to_string(port), "");
  }
  std::string datagram;
  std::string sender;
  switch (socket.Receive(timeoutMilliseconds, &datagram, &sender, &err)) {
    case UdpSocket::Result::kReceived:
      break;
    case UdpSocket::Result::kTimeout:
    case UdpSocket::Result::kWoken:
      return false;
    case UdpSocket::Result::kError:
      vhg_logger::Get().Log(err, "");
      return false;
  }
  if (doLog) vhg_logger::Get().Log("Received from UDP client : ", sender);
  *buffer = PadDatagram(std::move(datagram));
  return true;
}

}  // namespace tarnwick
