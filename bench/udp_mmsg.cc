// Sends datagrams to a loopback UDP port back to back with sendmmsg, 64 a
// call, as a native sender that batches its writes does: the sender of
// native_burst.py and empty_flood.py.
//
//   udp_mmsg PORT COUNT [--empty]
//
// Each datagram is the record benchlib.record(seq) builds, seq from 0 to
// COUNT-1, or with --empty a datagram of no bytes. Prints the seconds the
// sending took. A send refused with ENOBUFS or EAGAIN (the socket's own
// queue full) is tried again, so every datagram leaves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kPerCall = 64;

std::string Record(int seq) {
  char comment[32];
  std::snprintf(comment, sizeof comment, "FT8 SEQ%06d", seq);
  return "<call:5>ZZ0ZZ <gridsquare:4>EM54 <mode:3>FT8 <rst_sent:3>-10 <rst_rcvd:3>-12 "
         "<qso_date:8>20250417 <time_on:6>043403 <qso_date_off:8>20250417 <time_off:6>043459 "
         "<band:3>20m <freq:9>14.075307 <station_callsign:5>QQ0QQ <my_gridsquare:6>CN85SL "
         "<tx_pwr:2>50 <comment:" +
         std::to_string(std::string(comment).size()) + ">" + comment + " <operator:5>QQ0QQ <eor>";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "--empty") == 0)) {
    std::fprintf(stderr, "usage: %s PORT COUNT [--empty]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const bool empty = argc == 4;
  std::vector<std::string> records(empty ? 0 : count);
  for (int i = 0; !empty && i < count; ++i) records[i] = Record(i);

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("udp_mmsg: socket");
    return 1;
  }
  iovec buffers[kPerCall];
  mmsghdr messages[kPerCall];
  const auto started = std::chrono::steady_clock::now();
  int sent = 0;
  while (sent < count) {
    const int batch = count - sent < kPerCall ? count - sent : kPerCall;
    for (int i = 0; i < batch; ++i) {
      buffers[i].iov_base = empty ? nullptr : records[sent + i].data();
      buffers[i].iov_len = empty ? 0 : records[sent + i].size();
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &buffers[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::sendmmsg(fd, messages, batch, 0);
    if (got < 0) {
      if (errno != ENOBUFS && errno != EINTR && errno != EAGAIN) {
        std::perror("udp_mmsg: sendmmsg");
        return 1;
      }
      continue;
    }
    sent += got;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::printf("%.6f\n", took.count());
  ::close(fd);
  return 0;
}
