// Replacing a file whole, appending to one and locking one with POSIX calls.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/vhg_file/vhg_file.h"

namespace tarnwick {
namespace {

constexpr char kTemporarySuffix[] = ".XXXXXX";  // filled in by mkstemp
constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
// Permission bits for new files that hold no secret, before the process's
// file-creation mask.
constexpr mode_t kNewFileMode = 0666;

std::string Failure(const std::string& operation, const std::string& name) {
  return operation + " " + name + ": " + std::strerror(errno);
}

std::string FailureCode(const char* operation, const char* name, int code) {
  return std::string(operation) + " " + name + ": " + std::strerror(code);
}

bool WriteAll(int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    contents.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

bool ReplaceFileContents(const std::string& fileName, std::string_view contents, std::string* err) {
  std::string temporary = fileName + kTemporarySuffix;
  // mkstemp creates the file exclusively and owner-only, so the secret is
  // never readable by others, not even for a moment.
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    *err = Failure("create a temporary file for", fileName);
    return false;
  }
  bool ok = true;
  if (::fchmod(fd, kOwnerOnly) != 0) {  // exactly 0600, whatever the umask
    *err = Failure("chmod", temporary);
    ok = false;
  } else if (!WriteAll(fd, contents)) {
    *err = Failure("write", temporary);
    ok = false;
  } else if (::fsync(fd) != 0) {
    *err = Failure("fsync", temporary);
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    *err = Failure("close", temporary);
    ok = false;
  }
  if (ok && std::rename(temporary.c_str(), fileName.c_str()) != 0) {
    *err = Failure("rename " + temporary + " to", fileName);
    ok = false;
  }
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

FileLock::FileLock(const char* lockName) {
  int fd = ::open(lockName, O_RDWR | O_CREAT | O_CLOEXEC, kNewFileMode);
  if (fd < 0) {
    error_ = FailureCode("open", lockName, errno);
    return;
  }
  handle_ = fd;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error_ = FailureCode("lock", lockName, errno);
      return;
    }
  }
  held_ = true;
}

FileLock::~FileLock() {
  // Closing the descriptor lets go of the lock.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool AppendWhole(const char* fileName, std::string_view header, std::string_view text,
                 std::string* err) {
  int fd = ::open(fileName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kNewFileMode);
  if (fd < 0) {
    *err = FailureCode("open", fileName, errno);
    return false;
  }
  struct stat before {};
  if (::fstat(fd, &before) != 0) {
    *err = FailureCode("open", fileName, errno);
    ::close(fd);
    return false;
  }
  std::string data;
  if (before.st_size == 0) data.assign(header);
  data.append(text);
  // One write of the whole line, so that a crash between two writes cannot
  // leave half a record; a write that fails part way is undone.
  bool ok = WriteAll(fd, data);
  int code = errno;
  if (!ok) {
    // A half-written record would swallow, by its declared length, every
    // record appended after it.
    while (::ftruncate(fd, before.st_size) != 0 && errno == EINTR) {
    }
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    code = errno;
  }
  if (!ok) *err = FailureCode("write", fileName, code);
  return ok;
}

}  // namespace tarnwick
