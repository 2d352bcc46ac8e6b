#include "internal/vhg_udp/vhg_udp.h"

#include <utility>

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
