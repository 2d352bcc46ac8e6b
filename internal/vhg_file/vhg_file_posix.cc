// Replacing a file whole with POSIX calls.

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

}  // namespace tarnwick
