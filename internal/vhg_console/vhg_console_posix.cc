#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/vhg_console/vhg_console.h"
#include "internal/vhg_thread/vhg_mutex.h"

namespace tarnwick {

namespace {

// The terminal settings from before the echo was turned off; guarded, as the
// process may end from the stop thread meanwhile.
Mutex echoMu;
termios savedTerminal GUARDED_BY(echoMu){};
bool echoHidden GUARDED_BY(echoMu) = false;

// Set while the echo is to be off, read by the SIGCONT handler, which can
// take no lock.
std::atomic<bool> echoOffAtContinue{false};

// Puts the echo off again when something has put it back on (the shell's own
// settings, after Ctrl+Z and fg). Only in the foreground: a process in the
// background that changed the terminal would be stopped again. Safe in a
// signal handler: it calls only async-signal-safe functions.
void EchoOffAgainInForeground() {
  const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
  if (foreground != -1 && foreground != ::getpgrp()) return;
  termios terminal{};
  if (::tcgetattr(STDIN_FILENO, &terminal) != 0) return;
  if ((terminal.c_lflag & ECHO) == 0) return;
  terminal.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &terminal);
}

// After Ctrl+Z and fg the shell has put its own settings back, the echo on;
// as a terminal password prompt does, the echo is turned off again.
void OnContinue(int) {
  const int savedErrno = errno;
  if (echoOffAtContinue.load()) EchoOffAgainInForeground();
  errno = savedErrno;
}

}  // namespace

bool InputIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }

bool HideInputEcho() {
  termios terminal{};
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &terminal) != 0) return false;
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(ShowInputEcho);
    struct sigaction onContinue {};
    onContinue.sa_handler = OnContinue;
    sigemptyset(&onContinue.sa_mask);
    // The read of the key goes on after the handler, not ended by it.
    onContinue.sa_flags = SA_RESTART;
    ::sigaction(SIGCONT, &onContinue, nullptr);
  });
  MutexLock lock(echoMu);
  savedTerminal = terminal;
  terminal.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &terminal) != 0) return false;
  echoOffAtContinue = true;
  echoHidden = true;
  return true;
}

void ShowInputEcho() {
  MutexLock lock(echoMu);
  if (!echoHidden) return;
  echoOffAtContinue = false;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  echoHidden = false;
}

void WaitForInput() {
  // A shell may put its own settings back only after it has continued the
  // job, after the SIGCONT handler ran; so while the key is typed unseen the
  // wait looks again every tenth of a second, and whenever it is woken.
  constexpr int kLookAgainMs = 100;
  pollfd input{STDIN_FILENO, POLLIN, 0};
  while (echoOffAtContinue.load()) {
    EchoOffAgainInForeground();
    const int ready = ::poll(&input, 1, kLookAgainMs);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return;
  }
}

void InitConsole() {
  // A file that reaches its size limit (RLIMIT_FSIZE) raises SIGXFSZ, which
  // would end the process; ignored, the write fails with EFBIG instead, and
  // the unsent file and the log handle that as any other failed write.
  ::signal(SIGXFSZ, SIG_IGN);
}

namespace {

bool WriteAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Shared with a program that made it non-blocking.
      pollfd out{fd, POLLOUT, 0};
      (void)::poll(&out, 1, -1);
    } else {
      return false;  // closed, or no output at all
    }
  }
  return true;
}

}  // namespace

void WriteToStandardOutput(std::string_view bytes) { (void)WriteAllTo(STDOUT_FILENO, bytes); }

bool WriteToStandardError(std::string_view bytes) { return WriteAllTo(STDERR_FILENO, bytes); }

void KeepSignalsFromThisThread() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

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
  // A closed terminal or a dropped SSH connection stops in the same order,
  // unless the process was started with SIGHUP ignored (nohup): then it
  // stays ignored.
  struct sigaction hangup {};
  if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) {
    sigaddset(&stopSignals, SIGHUP);
  }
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
