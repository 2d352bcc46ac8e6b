// Preloaded into the program (LD_PRELOAD), caps every SO_RCVBUF request at
// RCVBUF_CAP bytes (default 212992, Debian's net.core.rmem_max), as the
// kernel does at that setting, so burst.py --rcvbuf-cap can show a host with
// the default limit without changing the machine's own.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cstdlib>

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  using Real = int (*)(int, int, int, const void*, socklen_t);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "setsockopt"));
  if (level == SOL_SOCKET && name == SO_RCVBUF && length == sizeof(int)) {
    const char* text = std::getenv("RCVBUF_CAP");
    const int cap = text != nullptr ? std::atoi(text) : 212992;
    int asked = *static_cast<const int*>(value);
    if (asked > cap) asked = cap;
    return real(fd, level, name, &asked, sizeof asked);
  }
  return real(fd, level, name, value, length);
}
