#include "internal/vhg_udp/vhg_udp.h"

#include "internal/vhg_logger/vhg_logger.h"

namespace tarnwick {
void InitNetworking() {
  InitSocketLayer();
  vhg_logger::Get().Log("Networking initialized", "");
}

std::string PadDatagram(std::string datagram) {
  if (datagram.size() < kDatagramBufferSize) datagram.resize(kDatagramBufferSize, '\0');
  return datagram;
}

bool WaitOnUDP(int64_t, int64_t, bool, std::string*) { return false; }

}  // namespace tarnwick
