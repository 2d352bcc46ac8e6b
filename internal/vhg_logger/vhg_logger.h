// The one process-wide activity logger.
//
// Every message goes to standard output as "hh:mm:ss msg msg2\n" and, once a
// log file is open, to that file as "msg msg2\n". Both parts are written as
// ForLine gives them, so text from the network (datagrams, server answers)
// can neither drive the terminal nor start a line of its own.
//
// The terminal is written by a thread of its own through a bounded buffer
// (ConsoleWriter), so a terminal that takes nothing (paused with Ctrl+S, a
// full pipe) never holds up a record or a stop; the file is written at once
// by the caller, under its own lock.
//
// Thread contract: Log and Print may be called from any thread at any time.
// Each console line and each file line is handed to its output whole, so
// lines never mix. Open and Close are called by the main thread or the
// thread that stops the process.
#ifndef TARNWICK_INTERNAL_VHG_LOGGER_VHG_LOGGER_H_
#define TARNWICK_INTERNAL_VHG_LOGGER_VHG_LOGGER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/vhg_thread/vhg_mutex.h"

namespace tarnwick {

// Hands text to a terminal from a thread of its own, through a buffer of
// bounded size, so that whoever adds a line never waits for the terminal.
// The thread takes every line waiting at once and writes them in one call,
// then rests a moment, so that lines arriving one by one (a record at a
// time) are written, and wake it, a batch at a time.
// A line that finds the buffer full is not shown but counted; the next line
// that fits, or the writer once the buffer is empty, puts one line in its
// place saying how many were not shown. Lines added with mustShow (the only
// copy of a record, a prompt) are always taken.
class ConsoleWriter {
 public:
  // write hands bytes to the terminal, however long the terminal takes.
  // bound is the most bytes the buffer holds but for mustShow lines.
  ConsoleWriter(std::function<void(std::string_view)> write, size_t bound);
  // Waits for the writer thread: call it only once write can return.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Adds text (one or more whole lines, or a prompt); filedIn names the log
  // file text is also in, "" when none.
  void Add(std::string text, bool mustShow, std::string_view filedIn);

  // Waits until everything added before the call has been handed to the
  // terminal, or for at most limit when limit is positive. True when it has.
  // Once a bounded wait has ended in vain, later bounded waits end at once
  // until the terminal takes something again, so that a stop waits for it
  // once only.
  bool Flush(std::chrono::milliseconds limit = std::chrono::milliseconds(0));

 private:
  // "hh:mm:ss Lines not shown: <n> (...)" for the lines counted so far, and
  // the count set back to none.
  std::string NotShownLine() REQUIRES(mu_);
  void Run();

  const std::function<void(std::string_view)> write_;
  const size_t bound_;
  Mutex mu_;
  std::condition_variable_any wake_;     // lines for the writer, or its end
  std::condition_variable_any written_;  // a batch handed to the terminal
  std::deque<std::string> lines_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  uint64_t added_ GUARDED_BY(mu_) = 0;  // texts taken into the buffer, ever
  uint64_t shown_ GUARDED_BY(mu_) = 0;  // of those, handed to the terminal
  uint64_t notShown_ GUARDED_BY(mu_) = 0;
  std::string notShownFiledIn_ GUARDED_BY(mu_);  // "" once one was in no file
  // A bounded Flush waited in vain, and the terminal has taken nothing
  // since: the next bounded Flush does not wait again.
  bool stalled_ GUARDED_BY(mu_) = false;
  bool writerIdle_ GUARDED_BY(mu_) = false;
  // The writer rests after each write (kConsoleRest); a Flush waiting, the
  // end or a half-full buffer ends the rest.
  bool resting_ GUARDED_BY(mu_) = false;
  int flushing_ GUARDED_BY(mu_) = 0;
  bool ending_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

class vhg_logger {
 public:
  // Returns the process's logger, creating it (with no file) on first use.
  static vhg_logger& Get();

  // Opens logName for writing (created or truncated) and prints
  // "Logging to file:<logName>", with a line end when endLine (unattended,
  // where the next line is a log line) and without one otherwise (the menu's
  // prompt starts a line of its own). On failure writes
  // "yyyy/mm/dd hh:mm:ss <reason>" to standard error and ends the process
  // with status 1.
  void Open(const std::string& logName, bool endLine = false);

  // Records one message: a label in msg and a value in msg2, or the whole
  // message in msg and "" in msg2.
  void Log(std::string_view msg, std::string_view msg2);

  // Writes text to standard output as it is (banner, prompts), in turn with
  // the log lines, and returns once it is shown, so that what is read next
  // answers a prompt the operator can see.
  void Print(std::string_view text);

  // Waits until the console has shown every line logged and printed so far,
  // for at most limit when it is positive. True when it has.
  bool FlushConsole(std::chrono::milliseconds limit = std::chrono::milliseconds(0));

  // Closes the log file if one is open, and gives the console at most
  // 0.2 s to show the lines it still holds (a stop waits no longer for a
  // terminal that takes nothing). The end of the process (std::exit) gives
  // it the same time, unless Close has already waited in vain.
  void Close();

 private:
  vhg_logger();

  ConsoleWriter console_;
  Mutex fileMu_;
  std::FILE* filePtr GUARDED_BY(fileMu_) = nullptr;
  std::string fileName_ GUARDED_BY(fileMu_);
};

// text made safe for one console or log line, read as UTF-8: NUL bytes are
// dropped; the C0 controls but tab, DEL, the controls U+0080 to U+009F and
// every byte that is not part of valid UTF-8 are written as "\xNN", one
// escape per byte (U+009B is "\xc2\x9b"). Everything else is kept as it is.
std::string ForLine(std::string_view text);
void AppendForLine(std::string* out, std::string_view text);

// Local time of day as hh:mm:ss on a 24-hour clock.
std::string TimeOfDay();

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_LOGGER_VHG_LOGGER_H_
