#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "internal/vhg_console/vhg_console.h"

namespace tarnwick {

void InitConsole() {}

void LowerThreadPriority() {
  // On Linux a thread has its own nice value, set through its thread id.
  constexpr int kNiceIncrement = 10;
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNiceIncrement);
}

void OnStopRequest(std::function<void()> onStop) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads started from here on inherit the mask, so only the waiter below
  // ever receives these signals.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread([stopSignals, onStop = std::move(onStop)] {
    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }
    onStop();
  }).detach();
}

}  // namespace tarnwick
