/*
 * Runs a callable on a new thread, waits on a condition variable until it ends or the deadline
 * passes, then joins or detaches the thread.
 */
#include "internal/vhg_thread/vhg_deadline.h"

#include <condition_variable>
#include <memory>
#include <thread>
#include <utility>

#include "internal/vhg_thread/vhg_mutex.h"

namespace tarnwick {
namespace {

// Shared by the caller and the worker, which may outlive the caller's wait.
struct Done {
  Mutex mu;
  std::condition_variable_any cv;
  bool ended GUARDED_BY(mu) = false;
};

}  // namespace

bool RunWithin(std::chrono::steady_clock::time_point deadline, std::function<void()> work) {
  auto done = std::make_shared<Done>();
  std::thread worker([done, work = std::move(work)] {
    work();
    {
      MutexLock lock(done->mu);
      done->ended = true;
    }
    done->cv.notify_all();
  });
  bool ended = false;
  {
    MutexLock lock(done->mu);
    while (!done->ended && done->cv.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
    // Read again after the loop, since work may have ended just as the wait timed out; that still
    // counts as ended in time.
    ended = done->ended;
  }
  if (ended) {
    worker.join();
  } else {
    worker.detach();
  }
  return ended;
}

}  // namespace tarnwick
