// Replacing, reading, appending to and locking files with Win32 calls.
// The append and the lock share reading, writing and deleting, so that
// another process's rename of the file never fails because this one has it
// open. The new file's access list names
// the current user alone and inherits nothing from its folder, so the sealed
// API key is readable by its owner only (as a 0600 file is on POSIX).

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal/vhg_file/vhg_file.h"
#include "internal/vhg_file/vhg_file_platform.h"
#include "internal/vhg_win32/vhg_win32.h"

namespace tarnwick {
namespace {

// A file on a disk that is neither a folder nor a link (opened itself, with
// FILE_FLAG_OPEN_REPARSE_POINT).
bool IsRegularFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(file, &info) && ::GetFileType(file) == FILE_TYPE_DISK &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

constexpr int kNameAttempts = 16;
// A virus scanner or indexer may hold the new file open for a moment after
// it is written, which makes the rename fail; it is tried again a few times.
constexpr int kRenameAttempts = 20;
constexpr DWORD kRenamePauseMilliseconds = 50;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string Failure(const std::string& operation, const std::string& name, DWORD code) {
  return operation + " " + name + ": " + WindowsErrorText(code);
}

// A security descriptor whose access list grants the current user full
// control and nobody else anything, protected from inheritance.
class OwnerOnly {
 public:
  bool Build(DWORD* code) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      *code = ::GetLastError();
      return false;
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool gotUser =
        size != 0 && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    *code = ::GetLastError();
    ::CloseHandle(token);
    if (!gotUser) return false;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;

    const DWORD aclSize =
        sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
    acl_.resize(aclSize);
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      *code = ::GetLastError();
      return false;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    return true;
  }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> user_;  // TOKEN_USER, holding the user's SID
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

bool WriteAll(HANDLE file, std::string_view contents) {
  while (!contents.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(contents.size(), INT_MAX));
    DWORD written = 0;
    if (!::WriteFile(file, contents.data(), chunk, &written, nullptr)) return false;
    contents.remove_prefix(written);
  }
  return true;
}

// A name beside fileName that is not taken yet, like mkstemp's.
std::wstring TemporaryName(const std::wstring& fileName, int attempt) {
  constexpr wchar_t kLetters[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned long long seed = ::GetTickCount64() * 2654435761ULL ^ ::GetCurrentProcessId() ^
                            (static_cast<unsigned long long>(attempt) << 32);
  std::wstring name = fileName + L".";
  for (int i = 0; i < 6; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    name += kLetters[(seed >> 33) % (sizeof kLetters / sizeof kLetters[0] - 1)];
  }
  return name;
}

bool Rename(const std::wstring& from, const std::wstring& to, DWORD* code) {
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    *code = ::GetLastError();
    // A file held open shows as a sharing violation or, while it is being
    // deleted or scanned, as access denied; a directory in the way does not
    // go away by waiting.
    const DWORD target = ::GetFileAttributesW(to.c_str());
    const bool busy = *code == ERROR_SHARING_VIOLATION || *code == ERROR_LOCK_VIOLATION ||
                      (*code == ERROR_ACCESS_DENIED && target != INVALID_FILE_ATTRIBUTES &&
                       (target & FILE_ATTRIBUTE_DIRECTORY) == 0);
    if (!busy || attempt == kRenameAttempts) return false;
    ::Sleep(kRenamePauseMilliseconds);
  }
}

}  // namespace

bool FileReplacement::Begin(std::string* err) {
  Discard();
  std::wstring wideName;
  if (!WideFromUtf8(fileName_, &wideName)) {
    *err = "create a temporary file for " + fileName_ + ": the name is not valid UTF-8";
    return false;
  }
  OwnerOnly security;
  DWORD code = 0;
  if (!security.Build(&code)) {
    *err = Failure("create a temporary file for", fileName_, code);
    return false;
  }
  std::wstring temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < kNameAttempts && file == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = TemporaryName(wideName, attempt);
    // CREATE_NEW: made here and now, with the owner-only access list from
    // the start, so a secret is never readable by others.
    file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    code = ::GetLastError();
    if (file == INVALID_HANDLE_VALUE && code != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    *err = Failure("create a temporary file for", fileName_, code);
    return false;
  }
  temporary_ = Utf8FromWide(temporary);
  handle_ = reinterpret_cast<intptr_t>(file);
  return true;
}

bool FileReplacement::Write(std::string_view contents, std::string* err) {
  if (handle_ == -1) return false;
  if (!WriteAll(reinterpret_cast<HANDLE>(handle_), contents)) {
    *err = Failure("write", temporary_, ::GetLastError());
    Discard();
    return false;
  }
  return true;
}

bool FileReplacement::Commit(std::string* err) {
  if (handle_ == -1) return false;
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  handle_ = -1;
  bool ok = true;
  if (!::FlushFileBuffers(file)) {
    *err = Failure("flush", temporary_, ::GetLastError());
    ok = false;
  }
  if (!::CloseHandle(file) && ok) {
    *err = Failure("close", temporary_, ::GetLastError());
    ok = false;
  }
  std::wstring wideName;
  std::wstring wideTemporary;
  DWORD code = 0;
  if (ok && (!WideFromUtf8(fileName_, &wideName) || !WideFromUtf8(temporary_, &wideTemporary) ||
             !Rename(wideTemporary, wideName, &code))) {
    *err = Failure("rename " + temporary_ + " to", fileName_, code);
    ok = false;
  }
  if (ok) {
    temporary_.clear();
  } else {
    Discard();
  }
  return ok;
}

void FileReplacement::Discard() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  std::wstring wideTemporary;
  if (!temporary_.empty() && WideFromUtf8(temporary_, &wideTemporary)) {
    ::DeleteFileW(wideTemporary.c_str());
  }
  temporary_.clear();
}

FileReader::~FileReader() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool FileReader::Open(const char* fileName, std::string* err) {
  name_ = fileName;
  // Shared for deleting too, so that a rename over the file by a rewrite
  // does not fail while it is read. A symbolic link is opened itself, and
  // then refused as no regular file, as on POSIX.
  HANDLE file = ::CreateFileA(fileName, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) {
      err->clear();
    } else {
      *err = Failure("open", name_, code);
    }
    return false;
  }
  if (!IsRegularFile(file)) {
    *err = "open " + name_ + ": not a regular file, left alone";
    ::CloseHandle(file);
    return false;
  }
  handle_ = reinterpret_cast<intptr_t>(file);
  return true;
}

int64_t FileReader::Read(char* buffer, size_t size, std::string* err) {
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, INT_MAX));
  DWORD got = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, chunk, &got, nullptr)) {
    *err = Failure("read", name_, ::GetLastError());
    return -1;
  }
  return got;
}

bool FileLock::Open(const char* lockName) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link itself rather than
  // its target (so the target is never created); such a lock file is then
  // refused like a directory.
  HANDLE file =
      ::CreateFileA(lockName, GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error_ = Failure("open", lockName, ::GetLastError());
    return false;
  }
  handle_ = reinterpret_cast<intptr_t>(file);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) {
    error_ = Failure("open", lockName, ::GetLastError());
    return false;
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    error_ = std::string("open ") + lockName + ": it is a link or a folder, not a file";
    return false;
  }
  return true;
}

FileLock::Try FileLock::TryOnce(const char* lockName) {
  OVERLAPPED at{};
  if (::LockFileEx(reinterpret_cast<HANDLE>(handle_),
                   LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return Try::kHeld;
  }
  const DWORD code = ::GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return Try::kBusy;
  error_ = Failure("lock", lockName, code);
  return Try::kFailed;
}

FileLock::~FileLock() {
  // Closing the handle lets go of the lock.
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::FILE* OpenRegularFile(const char* fileName, bool forWriting, int* code, std::string* reason) {
  // Windows keeps no FIFO among the files: the C library's open never waits.
  errno = 0;
  std::FILE* file = std::fopen(fileName, forWriting ? "wb" : "rb");
  if (file == nullptr) {
    *code = errno;
    *reason = std::strerror(*code);
  }
  return file;
}

uint64_t CurrentProcessId() { return ::GetCurrentProcessId(); }

bool TarnwickMayBeRunning(uint64_t pid) {
  if (pid == 0 || pid > 0xffffffffULL) return false;
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                 static_cast<DWORD>(pid));
  if (process == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;
  bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  // A process has this id: a tarnwick only if its program is one.
  char image[MAX_PATH * 4];
  DWORD size = sizeof image;
  if (running && ::QueryFullProcessImageNameA(process, 0, image, &size)) {
    running = ArgumentsNameTarnwick(std::string_view(image, size));
  }
  ::CloseHandle(process);
  return running;
}

namespace file_platform {

bool OpenForAppend(const char* fileName, intptr_t* handle, uint64_t* length, std::string* reason) {
  return OpenOwnFile(fileName, handle, length, reason);
}

bool WriteAtEnd(intptr_t handle, std::string_view data, std::string* reason) {
  if (WriteAll(reinterpret_cast<HANDLE>(handle), data)) return true;
  *reason = WindowsErrorText(::GetLastError());
  return false;
}

void CutBack(intptr_t handle, uint64_t length) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(length);
  ::SetFilePointerEx(reinterpret_cast<HANDLE>(handle), at, nullptr, FILE_BEGIN);
  ::SetEndOfFile(reinterpret_cast<HANDLE>(handle));
}

bool CloseFile(intptr_t handle, std::string* reason) {
  if (::CloseHandle(reinterpret_cast<HANDLE>(handle))) return true;
  *reason = WindowsErrorText(::GetLastError());
  return false;
}

bool OpenOwnFile(const char* fileName, intptr_t* handle, uint64_t* length, std::string* reason) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link itself, which is
  // then refused as no regular file; Windows has no FIFO to wait on.
  HANDLE file = ::CreateFileA(fileName, GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *reason = WindowsErrorText(::GetLastError());
    return false;
  }
  LARGE_INTEGER before{};
  LARGE_INTEGER zero{};
  if (!IsRegularFile(file)) {
    *reason = "not a regular file";
    ::CloseHandle(file);
    return false;
  }
  if (!::GetFileSizeEx(file, &before) || !::SetFilePointerEx(file, zero, nullptr, FILE_END)) {
    *reason = WindowsErrorText(::GetLastError());
    ::CloseHandle(file);
    return false;
  }
  *handle = reinterpret_cast<intptr_t>(file);
  *length = static_cast<uint64_t>(before.QuadPart);
  return true;
}

bool SyncFile(intptr_t handle, std::string* reason) {
  if (::FlushFileBuffers(reinterpret_cast<HANDLE>(handle))) return true;
  *reason = WindowsErrorText(::GetLastError());
  return false;
}

bool SyncWorkingFolder(std::string* /*reason*/) { return true; }

}  // namespace file_platform
}  // namespace tarnwick
