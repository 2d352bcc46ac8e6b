// Files the program keeps in its working directory (the configuration, the
// unsent records): the platform seam for what the standard library cannot do
// safely, and the lock that processes sharing the directory take turns on. vhg_file_posix.cc
// implements it with POSIX calls, vhg_file_win32.cc with Win32 calls.
#ifndef TARNWICK_INTERNAL_VHG_FILE_VHG_FILE_H_
#define TARNWICK_INTERNAL_VHG_FILE_VHG_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

// Writes contents to a new owner-only (0600) file in fileName's directory,
// checking every write, the flush to disk and the close, then renames it over
// fileName. Readers therefore see the old file or the new one, never a part.
// On failure returns false with *err naming the failing step, the file and
// the system's reason; fileName is untouched and the new file removed.
bool ReplaceFileContents(const std::string& fileName, std::string_view contents, std::string* err);

// An exclusive operating-system lock (flock; LockFileEx on Windows) on the
// file lockName, created if missing and never removed, held from
// construction until destruction. A lock on the data file itself would not
// survive its replacement by rename; one on a file beside it does. Two
// processes, and two threads of one, each taking it, take turns.
class FileLock {
 public:
  // Blocks until the lock is held. When the lock file cannot be opened or
  // locked, held() is false and error() says why.
  explicit FileLock(const char* lockName);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return held_; }
  const std::string& error() const { return error_; }

 private:
  intptr_t handle_ = -1;  // a file descriptor, or a HANDLE on Windows
  bool held_ = false;
  std::string error_;
};

// Appends header (only when the file is new or empty) and then text to
// fileName, creating it if needed. When any write fails (a full disk, a file
// size limit) the file is cut back to the length it had, so no part of the
// text stays in it. Returns false with *err naming the step, the file and
// the system's reason.
bool AppendWhole(const char* fileName, std::string_view header, std::string_view text,
                 std::string* err);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_FILE_VHG_FILE_H_
