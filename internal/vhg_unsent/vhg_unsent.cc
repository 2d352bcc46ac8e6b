#include "internal/vhg_unsent/vhg_unsent.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "internal/vhg_adi/vhg_adi_file.h"
#include "internal/vhg_adi/vhg_adi_parser.h"
#include "internal/vhg_file/vhg_file.h"
#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_thread/vhg_mutex.h"

namespace tarnwick {
namespace {

// Records appended by this process, for UnsentAppendCount.
std::atomic<uint64_t> appendCount{0};

// Delivered records leave the file in batches of this many, so a walk
// interrupted by a kill uploads at most this many again.
constexpr size_t kRemoveBatch = 64;

// Threads of this process take turns here before they take the lock file,
// which other processes in the same directory take too.
Mutex unsentMu;

constexpr char kHeader[] =
    "Records Tarnwick could not deliver to Cloudlog.\n"
    "<adif_ver:5>3.1.4 <programid:8>Tarnwick <EOH>\n";

std::string SystemError(const char* operation) {
  return std::string(operation) + " " + kUnsentFileName + ": " + std::strerror(errno);
}

// Reads the whole file; a missing file reads as empty. Caller holds unsentMu.
bool ReadFile(std::string* text, std::string* err) {
  text->clear();
  std::FILE* file = std::fopen(kUnsentFileName, "rb");
  if (file == nullptr) {
    if (errno == ENOENT) return true;
    *err = SystemError("open");
    return false;
  }
  char chunk[16384];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text->append(chunk, got);
  bool ok = !std::ferror(file);
  if (!ok) *err = SystemError("read");
  std::fclose(file);
  return ok;
}

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

bool SaveUnsent(const std::string& record) {
  // A record with no field (a bare end-of-record tag) holds nothing to lose.
  if (ParseADIRecord(record).empty()) return true;
  MutexLock lock(unsentMu);
  // Without the lock the record is still saved: losing it would be worse
  // than the rare clash with another process.
  FileLock fileLock(kUnsentLockFileName);
  std::string err;
  if (!AppendWhole(kUnsentFileName, kHeader, record + "\n", &err)) {
    vhg_logger::Get().Log(err, "");
    vhg_logger::Get().Log("Could not save unsent record:", record);
    return false;
  }
  appendCount.fetch_add(1, std::memory_order_relaxed);
  vhg_logger::Get().Log("Saved unsent record to:", kUnsentFileName);
  return true;
}

bool LoadUnsent(std::vector<std::string>* records, std::string* err) {
  MutexLock lock(unsentMu);
  records->clear();
  // No file, no records: a resend pass woken after every delivered record
  // costs one failed open, and no lock file is made for nothing.
  if (std::FILE* probe = std::fopen(kUnsentFileName, "rb")) {
    std::fclose(probe);
  } else if (errno == ENOENT) {
    return true;
  }
  FileLock fileLock(kUnsentLockFileName);
  std::string text;
  if (!ReadFile(&text, err)) return false;
  AdifFile file = SplitADIFile(text);
  for (std::string_view record : file.records) records->emplace_back(record);
  return true;
}

bool RemoveUnsent(const std::vector<std::string>& delivered, std::string* err) {
  MutexLock lock(unsentMu);
  // A rewrite without the lock could drop what another process appends
  // meanwhile; the delivered records stay instead (sent again, they are
  // harmless duplicates).
  FileLock fileLock(kUnsentLockFileName);
  if (!fileLock.held()) {
    *err = fileLock.error();
    return false;
  }
  std::string text;
  if (!ReadFile(&text, err)) return false;
  AdifFile file = SplitADIFile(text);

  std::vector<std::string_view> left(file.records.begin(), file.records.end());
  for (const std::string& gone : delivered) {
    auto at = std::find(left.begin(), left.end(), gone);
    if (at != left.end()) left.erase(at);
  }
  if (left.empty() && file.unreadable.empty() && IsBlank(file.rest)) {
    if (std::remove(kUnsentFileName) != 0 && errno != ENOENT) {
      *err = SystemError("remove");
      return false;
    }
    return true;
  }

  std::string kept = file.header.empty() ? std::string(kHeader) : std::string(file.header) + "\n";
  for (std::string_view record : left) {
    kept.append(record);
    kept += '\n';
  }
  // Whatever could not be read as a record is kept as it was, without the
  // blanks around it, which would otherwise grow by a line end at each rewrite.
  constexpr char kBlanks[] = " \t\r\n";
  for (std::string_view piece : file.unreadable) {
    kept.append(piece.substr(0, piece.find_last_not_of(kBlanks) + 1));
    kept += '\n';
  }
  if (!IsBlank(file.rest)) {
    std::string_view rest = file.rest;
    rest.remove_prefix(rest.find_first_not_of(kBlanks));
    rest.remove_suffix(rest.size() - 1 - rest.find_last_not_of(kBlanks));
    kept.append(rest);
    kept += '\n';
  }
  return ReplaceFileContents(kUnsentFileName, kept, err);
}

uint64_t UnsentAppendCount() { return appendCount.load(std::memory_order_relaxed); }

WalkEnd WalkUnsent(const std::function<UnsentStep(const std::string& record)>& visit,
                   std::string* err) {
  std::vector<std::string> records;
  if (!LoadUnsent(&records, err)) return WalkEnd::kBusy;
  std::vector<std::string> delivered;
  for (const std::string& record : records) {
    const UnsentStep step = visit(record);
    if (step == UnsentStep::kEndPass) break;
    if (step == UnsentStep::kDelivered) delivered.push_back(record);
    if (delivered.size() >= kRemoveBatch) {
      if (!RemoveUnsent(delivered, err)) return WalkEnd::kStuck;
      delivered.clear();
    }
  }
  if (!delivered.empty() && !RemoveUnsent(delivered, err)) return WalkEnd::kStuck;
  return WalkEnd::kDone;
}

}  // namespace tarnwick
