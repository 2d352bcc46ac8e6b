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

namespace udp_platform {

std::string SenderText(const Sender& from) {
  const std::string port = std::to_string(from.port);
  if (from.family == Sender::kIpv4) return Ipv4Text(from.bytes) + ":" + port;
  if (from.family != Sender::kIpv6) return "unknown sender";
  constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), from.bytes)) {
    return Ipv4Text(from.bytes + 12) + ":" + port;
  }
  std::string address = Ipv6Text(from.bytes);
  if (from.scope != 0) {
    const std::string scope = ScopeText(from.scope);
    if (!scope.empty()) address += "%" + scope;
  }
  return "[" + address + "]:" + port;
}

}  // namespace udp_platform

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

}  // namespace tarnwick
