// The console and process seam: standard input, stop signals, waiting and
// thread priority.
//
// Every reader of standard input (the command loop, the unattended wait and
// the configuration prompts) goes through ReadLine, so lines typed ahead or
// piped in are taken in turn and none is lost.
#ifndef TARNWICK_INTERNAL_VHG_CONSOLE_VHG_CONSOLE_H_
#define TARNWICK_INTERNAL_VHG_CONSOLE_VHG_CONSOLE_H_

#include <functional>
#include <string>
#include <string_view>

namespace tarnwick {

// Reads one line of any length from standard input into *line, without its
// line end and without a carriage return before it. Returns false at the end
// of input (or on a read error); *line is then empty.
bool ReadLine(std::string* line);

// When standard input is a terminal (a console on Windows), turns its echo
// off, so that what is typed next (the API key) is not shown, and returns
// true; the caller then calls ShowInputEcho after reading, and ends the line
// itself, as the Enter typed is not shown either. Returns false, changing
// nothing, when input is piped or redirected. Should the process end while
// the echo is off (a stop request, std::exit), the echo is turned back on.
// On POSIX, should it continue after Ctrl+Z (SIGCONT) while the echo is off,
// the echo is turned off again in the foreground, as the shell has put its
// own settings back meanwhile.
bool HideInputEcho();

// Waits until standard input has something to read (or has ended). On
// POSIX, while the echo is off, it also puts the echo off again whenever it
// finds it on in the foreground, whichever order the shell's fg took.
// Returns at once otherwise.
void WaitForInput();

// True when standard input is a terminal (a console on Windows): someone
// may answer; false when it is piped or redirected (a service).
bool InputIsTerminal();

// Turns the echo back on as it was before HideInputEcho; does nothing when
// it is not off. Safe to call from any thread.
void ShowInputEcho();

// Prepares the console: standard output in binary mode where that matters;
// on POSIX, SIGXFSZ ignored, so that a file size limit fails the write
// instead of ending the process. Called once at start-up, before any other
// thread exists.
void InitConsole();

// Arranges for onStop to run, on a thread of its own, when the process is
// asked to stop (SIGINT, SIGTERM, or SIGHUP unless the process was started
// with it ignored; Ctrl+C or console close on Windows).
// Must be called before any other thread is started, so that every thread
// leaves those signals to the one that waits for them.
void OnStopRequest(std::function<void()> onStop);

// Hands bytes to standard output, all of them, however long it takes (a
// terminal paused with Ctrl+S takes nothing until it is resumed); gives up
// only when the output is gone. Not buffered: nothing is left for the end of
// the process to flush.
void WriteToStandardOutput(std::string_view bytes);

// The same for standard error: true when every byte was written. Not
// through the C library, whose lock on the stream the end of the process
// would wait for while a write is blocked.
bool WriteToStandardError(std::string_view bytes);

// Keeps asynchronous signals (the stop signals included) away from the
// calling thread, for threads that may start before OnStopRequest. Does
// nothing on Windows.
void KeepSignalsFromThisThread();

// Lowers the calling thread's scheduling priority a little, so that in a
// burst the threads that receive datagrams get the processor before it.
void LowerThreadPriority();

// Blocks the calling thread for good, without using the processor. The
// process then ends through OnStopRequest's handler.
[[noreturn]] void WaitForever();

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_CONSOLE_VHG_CONSOLE_H_
