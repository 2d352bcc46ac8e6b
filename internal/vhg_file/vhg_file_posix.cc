// Replacing, reading, appending to and locking files with POSIX calls.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/vhg_file/vhg_file.h"
#include "internal/vhg_file/vhg_file_platform.h"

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

// Opens fileName for writing at its end, creating it with mode if missing:
// without following a symbolic link in its place (ELOOP), without waiting
// for a FIFO's reader, and only when it is a regular file.
bool OpenRegularForAppend(const char* fileName, mode_t mode, intptr_t* handle, uint64_t* length,
                          std::string* reason) {
  const int fd =
      ::open(fileName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) {
    // A FIFO with no reader: no wait, and no file either.
    *reason = errno == ENXIO ? "not a regular file, left alone" : std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    *reason = std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *reason = "not a regular file, left alone";
    ::close(fd);
    return false;
  }
  *handle = fd;
  *length = static_cast<uint64_t>(info.st_size);
  return true;
}

}  // namespace

bool FileReplacement::Begin(std::string* err) {
  Discard();
  temporary_ = fileName_ + kTemporarySuffix;
  // mkstemp creates the file exclusively and owner-only, so a secret is
  // never readable by others, not even for a moment.
  int fd = ::mkstemp(temporary_.data());
  if (fd < 0) {
    *err = Failure("create a temporary file for", fileName_);
    temporary_.clear();
    return false;
  }
  handle_ = fd;
  if (::fchmod(fd, kOwnerOnly) != 0) {  // exactly 0600, whatever the umask
    *err = Failure("chmod", temporary_);
    Discard();
    return false;
  }
  return true;
}

bool FileReplacement::Write(std::string_view contents, std::string* err) {
  if (handle_ < 0) return false;
  if (!WriteAll(static_cast<int>(handle_), contents)) {
    *err = Failure("write", temporary_);
    Discard();
    return false;
  }
  return true;
}

bool FileReplacement::Commit(std::string* err) {
  if (handle_ < 0) return false;
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  bool ok = true;
  if (::fsync(fd) != 0) {
    *err = Failure("fsync", temporary_);
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    *err = Failure("close", temporary_);
    ok = false;
  }
  if (ok && std::rename(temporary_.c_str(), fileName_.c_str()) != 0) {
    *err = Failure("rename " + temporary_ + " to", fileName_);
    ok = false;
  }
  // The new name must last too, or a power cut brings the old file back;
  // the new file is in place whatever the folder's sync says.
  std::string reason;
  if (ok) (void)file_platform::SyncWorkingFolder(&reason);
  if (ok) {
    temporary_.clear();
  } else {
    Discard();
  }
  return ok;
}

void FileReplacement::Discard() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

FileReader::~FileReader() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool FileReader::Open(const char* fileName, std::string* err) {
  name_ = fileName;
  // Neither a symbolic link nor a FIFO in the file's place is followed or
  // waited on: only a regular file is read.
  int fd = ::open(fileName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      err->clear();
    } else {
      *err = Failure("open", name_);
    }
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *err = "open " + name_ + ": not a regular file, left alone";
    ::close(fd);
    return false;
  }
  handle_ = fd;
  return true;
}

int64_t FileReader::Read(char* buffer, size_t size, std::string* err) {
  for (;;) {
    ssize_t got = ::read(static_cast<int>(handle_), buffer, size);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    *err = Failure("read", name_);
    return -1;
  }
}

bool FileLock::Open(const char* lockName) {
  // O_NOFOLLOW: a symbolic link in the lock file's place fails (ELOOP)
  // instead of creating its target.
  int fd = ::open(lockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kNewFileMode);
  if (fd < 0) {
    error_ = Failure("open", lockName);
    return false;
  }
  handle_ = fd;
  return true;
}

FileLock::Try FileLock::TryOnce(const char* lockName) {
  for (;;) {
    if (::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0) return Try::kHeld;
    if (errno == EWOULDBLOCK) return Try::kBusy;
    if (errno != EINTR) {
      error_ = Failure("lock", lockName);
      return Try::kFailed;
    }
  }
}

FileLock::~FileLock() {
  // Closing the descriptor lets go of the lock.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::FILE* OpenRegularFile(const char* fileName, bool forWriting, int* code, std::string* reason) {
  const int access = forWriting ? O_WRONLY | O_CREAT : O_RDONLY;
  const int fd = ::open(fileName, access | O_CLOEXEC | O_NONBLOCK, kNewFileMode);
  if (fd < 0) {
    *code = errno;
    // ENXIO: a FIFO that nobody reads, opened for writing.
    *reason = *code == ENXIO ? "not a regular file" : std::strerror(*code);
    return nullptr;
  }
  // A FIFO, a device or a socket is refused; a directory fails its first
  // read, as it always did.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))) {
    *code = EINVAL;
    *reason = "not a regular file";
    ::close(fd);
    return nullptr;
  }
  // A file: reads and writes wait as usual from here on.
  const int flags = ::fcntl(fd, F_GETFL);
  if ((flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) ||
      (forWriting && ::ftruncate(fd, 0) != 0)) {
    *code = errno;
    *reason = std::strerror(*code);
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, forWriting ? "wb" : "rb");
  if (file == nullptr) {
    *code = errno;
    *reason = std::strerror(*code);
    ::close(fd);
  }
  return file;
}

uint64_t CurrentProcessId() { return static_cast<uint64_t>(::getpid()); }

bool TarnwickMayBeRunning(uint64_t pid) {
  if (pid == 0 || pid > static_cast<uint64_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // A process has this id; where the system shows its command line, it is
  // a tarnwick only if the program it runs is one, directly or through an
  // emulator (qemu-user's first argument).
  std::FILE* cmdline = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "rb");
  if (cmdline == nullptr) return true;
  char buffer[4096];
  const size_t got = std::fread(buffer, 1, sizeof buffer, cmdline);
  std::fclose(cmdline);
  if (got == 0) return true;  // a kernel thread, or not readable: cannot tell
  return ArgumentsNameTarnwick(std::string_view(buffer, got));
}

namespace file_platform {

bool OpenForAppend(const char* fileName, intptr_t* handle, uint64_t* length, std::string* reason) {
  return OpenRegularForAppend(fileName, kNewFileMode, handle, length, reason);
}

bool WriteAtEnd(intptr_t handle, std::string_view data, std::string* reason) {
  if (WriteAll(static_cast<int>(handle), data)) return true;
  *reason = std::strerror(errno);
  return false;
}

void CutBack(intptr_t handle, uint64_t length) {
  while (::ftruncate(static_cast<int>(handle), static_cast<off_t>(length)) != 0 && errno == EINTR) {
  }
}

bool CloseFile(intptr_t handle, std::string* reason) {
  if (::close(static_cast<int>(handle)) == 0) return true;
  *reason = std::strerror(errno);
  return false;
}

bool OpenOwnFile(const char* fileName, intptr_t* handle, uint64_t* length, std::string* reason) {
  return OpenRegularForAppend(fileName, kOwnerOnly, handle, length, reason);
}

bool SyncFile(intptr_t handle, std::string* reason) {
  while (::fdatasync(static_cast<int>(handle)) != 0) {
    if (errno == EINTR) continue;
    *reason = std::strerror(errno);
    return false;
  }
  return true;
}

bool SyncWorkingFolder(std::string* reason) {
  const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return false;
  }
  // Some file systems cannot sync a directory (EINVAL): nothing to do there.
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  if (!ok) *reason = std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace file_platform
}  // namespace tarnwick
