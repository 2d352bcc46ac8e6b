#include "internal/vhg_console/vhg_console.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>

namespace tarnwick {

bool ReadLine(std::string* line) {
  line->clear();
  for (;;) {
    WaitForInput();
    std::string part;
    errno = 0;
    const bool read = static_cast<bool>(std::getline(std::cin, part));
    *line += part;
    if (read) break;
    // A read cut short by a signal is no end of input (qemu-user passes even
    // an ignored SIGHUP on as one): the rest of the line is read on.
    if (errno == EINTR && std::feof(stdin) == 0) {
      std::cin.clear();
      std::clearerr(stdin);
      continue;
    }
    line->clear();
    return false;
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

void WaitForever() {
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mu);
  for (;;) never.wait(lock);
}

}  // namespace tarnwick
