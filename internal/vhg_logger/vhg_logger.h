// The one process-wide activity logger.
//
// Every message goes to standard output as "hh:mm:ss msg msg2\n" and, once a
// log file is open, to that file as "msg msg2\n". Both parts are written as
// ForLine gives them, so text from the network (datagrams, server answers)
// can neither drive the terminal nor start a line of its own.
//
// Thread contract: Log and Print may be called from any thread at any time.
// Each console line and each file line is handed to its output in one write
// under that output's lock, so lines never mix. Open and Close are called by
// the main thread only.
#ifndef TARNWICK_INTERNAL_VHG_LOGGER_VHG_LOGGER_H_
#define TARNWICK_INTERNAL_VHG_LOGGER_VHG_LOGGER_H_

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/vhg_thread/vhg_mutex.h"

namespace tarnwick {

class vhg_logger {
 public:
  // Returns the process's logger, creating it (with no file) on first use.
  static vhg_logger& Get();

  // Opens logName for writing (created or truncated) and prints
  // "Logging to file:<logName>" without a line end. On failure writes
  // "yyyy/mm/dd hh:mm:ss <reason>" to standard error and ends the process
  // with status 1.
  void Open(const std::string& logName);

  // Records one message: a label in msg and a value in msg2, or the whole
  // message in msg and "" in msg2.
  void Log(std::string_view msg, std::string_view msg2);

  // Writes text to standard output as it is (banner, prompts), under the
  // same lock as the log lines.
  void Print(std::string_view text);

  // Closes the log file if one is open.
  void Close();

 private:
  vhg_logger() = default;

  Mutex consoleMu_;  // one line on the console at a time
  Mutex fileMu_;
  std::FILE* filePtr GUARDED_BY(fileMu_) = nullptr;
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
