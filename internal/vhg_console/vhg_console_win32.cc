// The console on Windows: standard streams in binary mode, UTF-8 output on a
// real console, and Ctrl+C, Ctrl+Break and closing the console window ending
// in the same orderly stop as SIGINT does on POSIX.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "internal/vhg_console/vhg_console.h"
#include "internal/vhg_thread/vhg_mutex.h"

namespace tarnwick {
namespace {

// Set once, before any other thread exists, and never changed.
std::function<void()>* stopHandler = nullptr;
std::atomic<bool> stopping{false};
// The main thread, whose pending console read the stop cancels.
HANDLE mainThread = nullptr;
// Session 0 holds the services, and tasks run whether or not anyone is
// logged on.
bool inSessionZero = false;
UINT originalOutputCodePage = 0;

void RestoreOutputCodePage() { ::SetConsoleOutputCP(originalOutputCodePage); }

// The input mode from before the echo was turned off; guarded, as the
// process may end from a console event thread meanwhile.
Mutex echoMu;
DWORD savedInputMode GUARDED_BY(echoMu) = 0;
bool echoHidden GUARDED_BY(echoMu) = false;

// Runs on a thread the system starts for each console event. Windows ends the
// process as soon as the handler returns from a close, log-off or shut-down
// event, so the handler returns only once the stop is complete (it normally
// never returns: the stop ends the process).
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    case CTRL_LOGOFF_EVENT:
      // In session 0 this is any user's log-off, which is no reason to stop.
      if (inSessionZero) return TRUE;
      break;
    default:
      return FALSE;
  }
  if (stopping.exchange(true)) {
    // A stop is already under way on another handler thread and will end
    // the process; returning now would let Windows cut it short.
    ::Sleep(INFINITE);
  }
  // A thread blocked in a console read holds the C library's lock on stdin,
  // which the end of the process needs; the read is cancelled so it lets go.
  if (mainThread != nullptr) ::CancelSynchronousIo(mainThread);
  (*stopHandler)();
  return TRUE;
}

}  // namespace

void InitConsole() {
  // Bytes go out as written: no "\n" to "\r\n" translation, so the banner is
  // byte for byte the same as on POSIX. Standard input is read as bytes too
  // (ReadLine drops the carriage return of a CRLF line end), so a stray
  // Ctrl+Z byte in piped input does not end it.
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);

  // On a real console the bytes written are UTF-8 (the log carries what the
  // clients and the server sent); redirected output is left alone.
  DWORD mode = 0;
  if (::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
    originalOutputCodePage = ::GetConsoleOutputCP();
    if (originalOutputCodePage != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
      std::atexit(RestoreOutputCodePage);
    }
  }
}

bool InputIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool HideInputEcho() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(input, &mode)) return false;  // not a console
  static std::once_flag restoreAtExit;
  std::call_once(restoreAtExit, [] { std::atexit(ShowInputEcho); });
  MutexLock lock(echoMu);
  savedInputMode = mode;
  if (!::SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) return false;
  echoHidden = true;
  return true;
}

void ShowInputEcho() {
  MutexLock lock(echoMu);
  if (!echoHidden) return;
  ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), savedInputMode);
  echoHidden = false;
}

void WaitForInput() {
  // The console keeps its mode while the process is away; nothing to put
  // back before reading.
}

namespace {

bool WriteAllTo(DWORD stream, std::string_view bytes) {
  const HANDLE output = ::GetStdHandle(stream);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return false;
  while (!bytes.empty()) {
    constexpr size_t kMostAtOnce = 1 << 20;
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(bytes.size() < kMostAtOnce ? bytes.size() : kMostAtOnce);
    if (!::WriteFile(output, bytes.data(), size, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

void WriteToStandardOutput(std::string_view bytes) { (void)WriteAllTo(STD_OUTPUT_HANDLE, bytes); }

bool WriteToStandardError(std::string_view bytes) { return WriteAllTo(STD_ERROR_HANDLE, bytes); }

void KeepSignalsFromThisThread() {}

void LowerThreadPriority() {
  ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

void OnStopRequest(std::function<void()> onStop) {
  stopHandler = new std::function<void()>(std::move(onStop));  // lives as long as the process
  ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &mainThread,
                    0, FALSE, DUPLICATE_SAME_ACCESS);
  DWORD session = 0;
  inSessionZero = ::ProcessIdToSessionId(::GetCurrentProcessId(), &session) && session == 0;
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace tarnwick
