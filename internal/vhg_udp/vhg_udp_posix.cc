#include "internal/vhg_udp/vhg_udp.h"

namespace tarnwick {
void InitSocketLayer() {}
UdpSocket::~UdpSocket() { Close(); }
bool UdpSocket::Bind(int64_t, std::string* err) { *err = "not built yet"; return false; }
UdpSocket::Result UdpSocket::Receive(int64_t, std::string*, std::string*, std::string*) {
  return Result::kTimeout;
}
void UdpSocket::Close() {}
}  // namespace tarnwick
