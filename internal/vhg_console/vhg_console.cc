#include "internal/vhg_console/vhg_console.h"

#include <condition_variable>
#include <iostream>
#include <mutex>

namespace tarnwick {

bool ReadLine(std::string* line) {
  line->clear();
  WaitForInput();
  if (!std::getline(std::cin, *line)) {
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
