// Files the program keeps in its working directory (the configuration, the
// unsent records): the platform seam for what the standard library cannot do
// safely, and the lock that processes sharing the directory take turns on.
// vhg_file_posix.cc implements the platform steps with POSIX calls,
// vhg_file_win32.cc with Win32 calls; vhg_file.cc holds the rules both share.
#ifndef TARNWICK_INTERNAL_VHG_FILE_VHG_FILE_H_
#define TARNWICK_INTERNAL_VHG_FILE_VHG_FILE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tarnwick {

// A file written beside fileName and renamed over it once complete, so that
// readers see the old file or the new one, never a part. The new file is
// owner-only (0600), whatever the process's file-creation mask. Every write,
// the flush to disk and the close are checked; on any failure, or when the
// object goes without Commit, the new file is removed and fileName is
// untouched. Errors name the failing step, the file and the system's reason.
class FileReplacement {
 public:
  explicit FileReplacement(std::string fileName) : fileName_(std::move(fileName)) {}
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  bool Begin(std::string* err);
  bool Write(std::string_view contents, std::string* err);
  bool Commit(std::string* err);

 private:
  void Discard();

  std::string fileName_;
  std::string temporary_;
  intptr_t handle_ = -1;  // a file descriptor, or a HANDLE on Windows
};

// Writes contents to fileName whole, through a FileReplacement.
bool ReplaceFileContents(const std::string& fileName, std::string_view contents, std::string* err);

// A file read from its start, opened so that another process may append to
// it, rename another file over it or remove it while it is read (the reader
// keeps reading what it opened). Only a regular file is opened: a symbolic
// link or a FIFO in its place is neither followed nor waited on.
class FileReader {
 public:
  FileReader() = default;
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // False with *err empty when there is no such file.
  bool Open(const char* fileName, std::string* err);
  // Reads up to size bytes into buffer: the count, 0 at the end, or -1 with
  // *err set.
  int64_t Read(char* buffer, size_t size, std::string* err);

 private:
  std::string name_;
  intptr_t handle_ = -1;
};

// An exclusive operating-system lock (flock; LockFileEx on Windows) on the
// file lockName, created if missing and never removed, held from
// construction until destruction. A lock on the data file itself would not
// survive its replacement by rename; one on a file beside it does. Two
// processes, and two threads of one, each taking it, take turns.
//
// The lock is never waited on past its deadline: it is tried at once and
// then every few milliseconds until wait has passed, or until the process
// stops waiting for locks (StopWaitingForLocks). The lock file is opened
// without following a symbolic link, so a link planted in its place creates
// nothing elsewhere.
class FileLock {
 public:
  enum class State {
    kHeld,
    kBusy,      // another holder kept it past the deadline
    kUnusable,  // the lock file cannot be opened or locked (a directory, a link, no rights)
  };

  FileLock(const char* lockName, std::chrono::milliseconds wait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  State state() const { return state_; }
  bool held() const { return state_ == State::kHeld; }
  // Why the lock is not held; empty when it is.
  const std::string& error() const { return error_; }

 private:
  enum class Try { kHeld, kBusy, kFailed };
  // The platform steps: open the lock file (setting error_ on failure), and
  // one attempt to lock it that does not wait.
  bool Open(const char* lockName);
  Try TryOnce(const char* lockName);

  intptr_t handle_ = -1;  // a file descriptor, or a HANDLE on Windows
  State state_ = State::kUnusable;
  std::string error_;
};

// Opens fileName with the C library for reading ("rb"), or for writing
// ("wb": created, or emptied): following a symbolic link in its place (the
// user may keep the file elsewhere), but without waiting on a FIFO: a
// FIFO, a device or a socket is refused (a directory is left to fail as the
// C library's open or read fails it). nullptr on failure, with *code the system's
// error (ENOENT: no such file) and *reason its text, or "not a regular
// file".
std::FILE* OpenRegularFile(const char* fileName, bool forWriting, int* code, std::string* reason);

// From now on (stop false: again) a busy lock is tried once and not waited
// for: the process is stopping, and a record then goes where a busy lock
// sends it (a side file) at once. Safe from any thread.
void StopWaitingForLocks(bool stop = true);

// Appends header (only when the file is new or empty) and then text to
// fileName, creating it if needed. When any write fails (a full disk, a file
// size limit) the file is cut back to the length it had, so no part of the
// text stays in it. Returns false with *err naming the step, the file and
// the system's reason.
bool AppendWhole(const char* fileName, std::string_view header, std::string_view text,
                 std::string* err);

// Like AppendWhole, then makes the text, and the file's name when the file
// is new, last through a power cut before it returns.
bool AppendWholeAndSync(const char* fileName, std::string_view header, std::string_view text,
                        std::string* err);

// A file this process keeps open and appends to: each Append writes its
// text whole at the end or, when a write fails part way, not at all (the
// file is cut back). Opened without following a symbolic link and without
// waiting, and only when it is a regular file. Not thread-safe.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Creates or opens fileName, and makes a new file's name last.
  bool Open(const std::string& fileName, std::string* err);
  // Appends header first when the file is empty, then text.
  bool Append(std::string_view header, std::string_view text, std::string* err);
  // Makes what was appended last through a power cut.
  bool Sync(std::string* err);
  // Empties the file.
  void Clear();
  void Close();
  bool is_open() const { return handle_ != -1; }
  uint64_t size() const { return length_; }

 private:
  std::string name_;
  intptr_t handle_ = -1;
  uint64_t length_ = 0;
};

// This process's id, and whether the process with the given id may be a
// tarnwick that still runs: false when no process has that id, or the one
// that has it runs another program (the id was used again); true when that
// cannot be told.
uint64_t CurrentProcessId();
bool TarnwickMayBeRunning(uint64_t pid);

// Whether the first or second of the NUL-separated arguments in arguments
// (a command line as /proc shows it, or a program's path alone) names a
// program whose file name starts with "tarnwick", in any case.
bool ArgumentsNameTarnwick(std::string_view arguments);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_FILE_VHG_FILE_H_
