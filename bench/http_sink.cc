// A loopback HTTP/1.1 server that answers every request with a fixed 201:
// the fast stand-in for Cloudlog in the latency and burst benchmarks.
//
//   http_sink [--close] [--delay-ms N]
//
// One thread, epoll, TCP_NODELAY on every connection. Prints "port N" once
// it listens on 127.0.0.1, then one line per request, "NS SEQ": the
// CLOCK_MONOTONIC time (ns, the clock of Python's time.perf_counter_ns) at
// which the request's last byte was read, and the number after "SEQ" in its
// body (-1 without one). Lines are flushed whenever it has nothing to do.
// --close answers with "Connection: close" and closes; --delay-ms waits
// before each answer. Ends at the end of its standard input.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace {

constexpr char kCreated[] =
    R"({"status":"created","type":"adif","string":"","imported_count":1,"messages":[]})";

int64_t NowNs() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

int SequenceOf(std::string_view body) {
  const size_t at = body.find("SEQ");
  if (at == std::string_view::npos || at + 9 > body.size()) return -1;
  return std::atoi(std::string(body.substr(at + 3, 6)).c_str());
}

// The body length a request head announces (0 without Content-Length).
size_t ContentLength(std::string_view head) {
  for (size_t at = 0; at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    if (line.size() > 15 && ::strncasecmp(line.data(), "content-length:", 15) == 0) {
      return std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
    }
    at = end + 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool closeEach = false;
  int delayMs = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--close") == 0) closeEach = true;
    if (std::strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc) delayMs = std::atoi(argv[++i]);
  }
  std::string answer = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n";
  if (closeEach) answer += "Connection: close\r\n";
  answer += "Content-Length: " + std::to_string(std::strlen(kCreated)) + "\r\n\r\n" + kCreated;

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("http_sink: listen");
    return 1;
  }
  std::printf("port %d\n", ntohs(address.sin_port));
  std::fflush(stdout);

  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
  event.data.fd = STDIN_FILENO;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, STDIN_FILENO, &event);

  std::unordered_map<int, std::string> buffers;
  auto drop = [&](int fd) {
    ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    buffers.erase(fd);
  };
  char chunk[65536];
  epoll_event ready[64];
  for (;;) {
    int count = ::epoll_wait(poller, ready, 64, 0);
    if (count == 0) {
      std::fflush(stdout);
      count = ::epoll_wait(poller, ready, 64, -1);
    }
    if (count < 0) {
      if (errno == EINTR) continue;
      std::perror("http_sink: epoll_wait");
      return 1;
    }
    for (int i = 0; i < count; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == STDIN_FILENO) {
        if (::read(STDIN_FILENO, chunk, sizeof chunk) <= 0) {
          std::fflush(stdout);
          return 0;
        }
        continue;
      }
      if (fd == listener) {
        for (;;) {
          const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (connection < 0) break;
          int on = 1;
          ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          event.events = EPOLLIN;
          event.data.fd = connection;
          ::epoll_ctl(poller, EPOLL_CTL_ADD, connection, &event);
          buffers[connection];
        }
        continue;
      }
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) {
        drop(fd);
        continue;
      }
      std::string& buffer = buffers[fd];
      buffer.append(chunk, static_cast<size_t>(got));
      for (;;) {
        const size_t headEnd = buffer.find("\r\n\r\n");
        if (headEnd == std::string::npos) break;
        const size_t total =
            headEnd + 4 + ContentLength(std::string_view(buffer).substr(0, headEnd));
        if (buffer.size() < total) break;
        const int64_t at = NowNs();
        std::printf("%lld %d\n", static_cast<long long>(at),
                    SequenceOf(std::string_view(buffer).substr(headEnd + 4, total - headEnd - 4)));
        buffer.erase(0, total);
        if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()) ||
            closeEach) {
          drop(fd);
          break;
        }
      }
    }
  }
}
