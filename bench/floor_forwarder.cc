// The floor of forwarding on this machine: receives a datagram and writes it
// as an HTTP POST over a kept-alive TCP connection, nothing else. Driven by
// latency.py --floor in place of the program, against the same server and
// with the same clocks, it shows what a UDP receive plus a TCP write cost.
//
//   floor_forwarder UDP_PORT HTTP_PORT
//
// Binds 127.0.0.1:UDP_PORT, connects to 127.0.0.1:HTTP_PORT (TCP_NODELAY),
// prints "ready", then for each datagram: one blocking recv, one write of a
// request whose JSON body carries the datagram, one read of the answer.
// Ends when the server closes the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s UDP_PORT HTTP_PORT\n", argv[0]);
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("floor_forwarder: bind");
    return 1;
  }
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("floor_forwarder: connect");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char datagram[65536];
  char answer[4096];
  std::string request;
  for (;;) {
    const ssize_t got = ::recv(udp, datagram, sizeof datagram, 0);
    if (got < 0) return 1;
    const std::string body =
        R"({"key":"bench-api-key","station_profile_id":"1","type":"adif","string":")" +
        std::string(datagram, static_cast<size_t>(got)) + "\"}";
    request =
        "POST /index.php/api/qso HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::write(tcp, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      return 1;
    }
    if (::read(tcp, answer, sizeof answer) <= 0) return 0;
  }
}
