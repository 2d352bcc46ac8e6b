// What both file halves share: the append's rule, the lock's deadline and
// the whole-file replacement built on the platform's steps.

#include "internal/vhg_file/vhg_file.h"

#include <atomic>
#include <thread>

#include "internal/vhg_file/vhg_file_platform.h"
#include "internal/vhg_utf8/vhg_utf8.h"

namespace tarnwick {
namespace {

// How long a busy lock is left before the next try.
constexpr std::chrono::milliseconds kLockRetryPause{10};
// Set once the process stops: busy locks are not waited for.
std::atomic<bool> noLockWaits{false};

}  // namespace

void StopWaitingForLocks(bool stop) { noLockWaits = stop; }

bool ArgumentsNameTarnwick(std::string_view arguments) {
  for (int i = 0; i < 2 && !arguments.empty(); ++i) {
    const size_t end = arguments.find('\0');
    std::string_view argument = arguments.substr(0, end);
    arguments.remove_prefix(end == std::string_view::npos ? arguments.size() : end + 1);
    const size_t slash = argument.find_last_of("/\\");
    if (slash != std::string_view::npos) argument.remove_prefix(slash + 1);
    constexpr std::string_view kName = "tarnwick";
    if (argument.size() >= kName.size() &&
        AsciiEqualNoCase(argument.substr(0, kName.size()), kName)) {
      return true;
    }
  }
  return false;
}

bool ReplaceFileContents(const std::string& fileName, std::string_view contents, std::string* err) {
  FileReplacement replacement(fileName);
  return replacement.Begin(err) && replacement.Write(contents, err) && replacement.Commit(err);
}

FileReplacement::~FileReplacement() { Discard(); }

FileLock::FileLock(const char* lockName, std::chrono::milliseconds wait) {
  if (!Open(lockName)) return;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    switch (TryOnce(lockName)) {
      case Try::kHeld:
        state_ = State::kHeld;
        error_.clear();
        return;
      case Try::kFailed:
        state_ = State::kUnusable;
        return;
      case Try::kBusy:
        break;
    }
    if (std::chrono::steady_clock::now() >= deadline || noLockWaits.load()) {
      state_ = State::kBusy;
      error_ = std::string(lockName) + " is held by another process";
      return;
    }
    std::this_thread::sleep_for(kLockRetryPause);
  }
}

namespace {

bool AppendWholeSynced(const char* fileName, std::string_view header, std::string_view text,
                       bool sync, std::string* err) {
  intptr_t handle = -1;
  uint64_t before = 0;
  std::string reason;
  if (!file_platform::OpenForAppend(fileName, &handle, &before, &reason)) {
    *err = std::string("open ") + fileName + ": " + reason;
    return false;
  }
  std::string data;
  if (before == 0) data.assign(header);
  data.append(text);
  // One write of the whole text, so that a crash between two writes cannot
  // leave half a record; a write that fails part way is undone, since a
  // half-written record would swallow, by its declared length, every record
  // appended after it.
  bool ok = file_platform::WriteAtEnd(handle, data, &reason);
  if (!ok) file_platform::CutBack(handle, before);
  if (ok && sync) {
    ok = file_platform::SyncFile(handle, &reason) &&
         (before > 0 || file_platform::SyncWorkingFolder(&reason));
  }
  std::string closeReason;
  if (!file_platform::CloseFile(handle, &closeReason) && ok) {
    ok = false;
    reason = closeReason;
  }
  if (!ok) *err = std::string("write ") + fileName + ": " + reason;
  return ok;
}

}  // namespace

bool AppendWhole(const char* fileName, std::string_view header, std::string_view text,
                 std::string* err) {
  return AppendWholeSynced(fileName, header, text, /*sync=*/false, err);
}

bool AppendWholeAndSync(const char* fileName, std::string_view header, std::string_view text,
                        std::string* err) {
  return AppendWholeSynced(fileName, header, text, /*sync=*/true, err);
}

AppendFile::~AppendFile() { Close(); }

bool AppendFile::Open(const std::string& fileName, std::string* err) {
  Close();
  name_ = fileName;
  std::string reason;
  if (!file_platform::OpenOwnFile(name_.c_str(), &handle_, &length_, &reason)) {
    handle_ = -1;
    *err = "open " + name_ + ": " + reason;
    return false;
  }
  if (length_ == 0 && !file_platform::SyncWorkingFolder(&reason)) {
    *err = "sync the folder of " + name_ + ": " + reason;
    Close();
    return false;
  }
  return true;
}

bool AppendFile::Append(std::string_view header, std::string_view text, std::string* err) {
  if (handle_ == -1) return false;
  std::string data;
  if (length_ == 0) data.assign(header);
  data.append(text);
  std::string reason;
  if (!file_platform::WriteAtEnd(handle_, data, &reason)) {
    // A half-written record would swallow, by its declared length, the
    // records after it.
    file_platform::CutBack(handle_, length_);
    *err = "write " + name_ + ": " + reason;
    return false;
  }
  length_ += data.size();
  return true;
}

bool AppendFile::Sync(std::string* err) {
  if (handle_ == -1) return false;
  std::string reason;
  if (file_platform::SyncFile(handle_, &reason)) return true;
  *err = "sync " + name_ + ": " + reason;
  return false;
}

void AppendFile::Clear() {
  if (handle_ == -1) return;
  file_platform::CutBack(handle_, 0);
  length_ = 0;
}

void AppendFile::Close() {
  if (handle_ == -1) return;
  std::string reason;
  file_platform::CloseFile(handle_, &reason);
  handle_ = -1;
}

}  // namespace tarnwick
