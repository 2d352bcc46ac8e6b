// Sends numbered ADIF records to a loopback UDP port back to back, as fast
// as one socket can send them: the sender of the burst benchmark.
//
//   udp_blast PORT COUNT
//
// Each record is the one benchlib.record(seq) builds, seq from 0 to COUNT-1.
// Prints the seconds the sending took. A send refused with ENOBUFS (the
// socket's own queue full) is tried again, so every record leaves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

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
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT COUNT\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  std::vector<std::string> records;
  records.reserve(count);
  for (int i = 0; i < count; ++i) records.push_back(Record(i));

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("udp_blast: socket");
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  for (const std::string& record : records) {
    while (::send(fd, record.data(), record.size(), 0) < 0) {
      if (errno != ENOBUFS && errno != EINTR && errno != EAGAIN) {
        std::perror("udp_blast: send");
        return 1;
      }
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::printf("%.6f\n", took.count());
  ::close(fd);
  return 0;
}
