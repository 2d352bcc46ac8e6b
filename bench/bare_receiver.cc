// The limit of receiving on this machine: a loop that only reads datagrams
// with recvmmsg (32 a call, as the program reads them) and counts them.
// native_burst.py runs it in place of the program, with the same sender.
//
//   bare_receiver RCVBUF
//
// Binds a free port on 127.0.0.1 with SO_RCVBUF asked as RCVBUF bytes (the
// kernel caps it at net.core.rmem_max, as for the program), prints
// "port N", then counts until no datagram has come for 2 s after the
// first, and prints the count.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s RCVBUF\n", argv[0]);
    return 2;
  }
  constexpr int kBatch = 32;
  constexpr size_t kSlot = 65536;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int size = std::atoi(argv[1]);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("bare_receiver: bind");
    return 1;
  }
  std::printf("port %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  std::vector<char> slots(kBatch * kSlot);
  iovec buffers[kBatch];
  mmsghdr messages[kBatch];
  long count = 0;
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      buffers[i] = {slots.data() + i * kSlot, kSlot};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &buffers[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
    if (got > 0) {
      count += got;
      continue;
    }
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, count == 0 ? 60000 : 2000) <= 0) break;
  }
  std::printf("%ld\n", count);
  return 0;
}
