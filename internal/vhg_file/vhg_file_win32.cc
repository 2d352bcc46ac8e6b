// Replacing a file whole, appending to one and locking one with Win32 calls.
// The append and the lock share reading, writing and deleting, so that
// another process's rename of the file never fails because this one has it
// open. The new file's access list names
// the current user alone and inherits nothing from its folder, so the sealed
// API key is readable by its owner only (as a 0600 file is on POSIX).

#include <windows.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "internal/vhg_file/vhg_file.h"
#include "internal/vhg_win32/vhg_win32.h"

namespace tarnwick {
namespace {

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

bool ReplaceFileContents(const std::string& fileName, std::string_view contents, std::string* err) {
  std::wstring wideName;
  if (!WideFromUtf8(fileName, &wideName)) {
    *err = "create a temporary file for " + fileName + ": the name is not valid UTF-8";
    return false;
  }
  OwnerOnly security;
  DWORD code = 0;
  if (!security.Build(&code)) {
    *err = Failure("create a temporary file for", fileName, code);
    return false;
  }
  std::wstring temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < kNameAttempts && file == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = TemporaryName(wideName, attempt);
    // CREATE_NEW: made here and now, with the owner-only access list from
    // the start, so the secret is never readable by others.
    file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    code = ::GetLastError();
    if (file == INVALID_HANDLE_VALUE && code != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    *err = Failure("create a temporary file for", fileName, code);
    return false;
  }
  const std::string temporaryName = Utf8FromWide(temporary);
  bool ok = true;
  if (!WriteAll(file, contents)) {
    *err = Failure("write", temporaryName, ::GetLastError());
    ok = false;
  } else if (!::FlushFileBuffers(file)) {
    *err = Failure("flush", temporaryName, ::GetLastError());
    ok = false;
  }
  if (!::CloseHandle(file) && ok) {
    *err = Failure("close", temporaryName, ::GetLastError());
    ok = false;
  }
  if (ok && !Rename(temporary, wideName, &code)) {
    *err = Failure("rename " + temporaryName + " to", fileName, code);
    ok = false;
  }
  if (!ok) ::DeleteFileW(temporary.c_str());
  return ok;
}

FileLock::FileLock(const char* lockName) {
  HANDLE file = ::CreateFileA(lockName, GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error_ = Failure("open", lockName, ::GetLastError());
    return;
  }
  handle_ = reinterpret_cast<intptr_t>(file);
  OVERLAPPED at{};
  // Without LOCKFILE_FAIL_IMMEDIATELY the call waits until the lock is free.
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    error_ = Failure("lock", lockName, ::GetLastError());
    return;
  }
  held_ = true;
}

FileLock::~FileLock() {
  // Closing the handle lets go of the lock.
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool AppendWhole(const char* fileName, std::string_view header, std::string_view text,
                 std::string* err) {
  HANDLE file = ::CreateFileA(fileName, GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *err = Failure("open", fileName, ::GetLastError());
    return false;
  }
  LARGE_INTEGER before{};
  LARGE_INTEGER zero{};
  if (!::GetFileSizeEx(file, &before) || !::SetFilePointerEx(file, zero, nullptr, FILE_END)) {
    *err = Failure("open", fileName, ::GetLastError());
    ::CloseHandle(file);
    return false;
  }
  std::string data;
  if (before.QuadPart == 0) data.assign(header);
  data.append(text);
  // One write of the whole line; a write that fails part way is undone, so
  // no half record swallows the records appended after it.
  bool ok = WriteAll(file, data);
  DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
  if (!ok) {
    ::SetFilePointerEx(file, before, nullptr, FILE_BEGIN);
    ::SetEndOfFile(file);
  }
  if (!::CloseHandle(file) && ok) {
    ok = false;
    code = ::GetLastError();
  }
  if (!ok) *err = Failure("write", fileName, code);
  return ok;
}

}  // namespace tarnwick
