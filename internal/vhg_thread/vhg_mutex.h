// A mutex and its locks that clang's -Wthread-safety can follow: members
// marked GUARDED_BY(mu) may only be touched while mu is held, and clang
// says where they are not. Other compilers see plain std::mutex code.
//
// Waiting on a condition takes std::condition_variable_any with a
// MutexLock; write the wait as a loop (while (!ready) cv.wait(lock);) so the
// check sees the guarded reads happen with the lock held, which it cannot
// see inside a predicate lambda.
#ifndef TARNWICK_INTERNAL_VHG_THREAD_VHG_MUTEX_H_
#define TARNWICK_INTERNAL_VHG_THREAD_VHG_MUTEX_H_

#include <mutex>

#if defined(__clang__)
#define TARNWICK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARNWICK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TARNWICK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TARNWICK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TARNWICK_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) TARNWICK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TARNWICK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARNWICK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TARNWICK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

namespace tarnwick {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds mu from construction to destruction, as std::unique_lock does; a
// condition_variable_any may release and take it again while waiting.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For condition_variable_any, which unlocks and relocks around a wait.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  Mutex& mu_;
};

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_THREAD_VHG_MUTEX_H_
