#include "internal/vhg_unsent/vhg_unsent.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "internal/vhg_adi/vhg_adi_file.h"
#include "internal/vhg_adi/vhg_adi_parser.h"
#include "internal/vhg_console/vhg_console.h"
#include "internal/vhg_file/vhg_file.h"
#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_thread/vhg_deadline.h"
#include "internal/vhg_thread/vhg_mutex.h"
#include "internal/vhg_unsent/vhg_journal.h"

namespace tarnwick {
namespace {

constexpr char kHeader[] =
    "Records Tarnwick could not deliver to Cloudlog.\n"
    "<adif_ver:5>3.1.4 <programid:8>Tarnwick <EOH>\n";
constexpr char kBlanks[] = " \t\r\n";

// How long the lock file is tried before an append goes to the side file and
// a pass gives up.
constexpr std::chrono::milliseconds kLockWait{2000};
// The file is read this much at a time.
constexpr size_t kReadChunk = 1 << 20;
// The most text held ahead of the reading: text this long that yields no
// record is passed on as text that is no record, so memory stays bounded.
constexpr size_t kLineBound = 16 << 20;
// Delivered records leave the file once this many, or this many bytes of
// them, are gathered (and at the end of the walk).
constexpr size_t kBatchRecords = 5000;
constexpr size_t kBatchBytes = 4 << 20;
// The rewrite writes in pieces of this size, and keeps text that is no
// record behind the records up to this much (more is written where it was).
constexpr size_t kWriteChunk = 256 << 10;
constexpr size_t kUnreadableKeptBehind = 1 << 20;

// Threads of this process take turns here before they take the lock file,
// which other processes in the same directory take too.
Mutex unsentMu;
// Records no append could write yet, oldest first, and their bytes.
std::deque<std::string> waiting GUARDED_BY(unsentMu);
size_t waitingBytes GUARDED_BY(unsentMu) = 0;
// The lock file ran out its deadline last time: appends try it once, until
// it is taken again.
bool lockBusy GUARDED_BY(unsentMu) = false;
// The lock file cannot be used, and that was said.
bool lockUnusableSaid GUARDED_BY(unsentMu) = false;
std::atomic<uint64_t> appendCount{0};

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(kBlanks) == std::string_view::npos;
}

std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) + 1 - first);
}

// Whether the walk was asked to give up: a stop does not wait for a fold, a
// take-over or a rewrite, which then leave their files as they were.
bool Stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

std::string SideFileName(uint64_t pid) {
  return kUnsentSidePrefix + std::to_string(pid) + kUnsentSideSuffix;
}

// The pieces of an ADIF file in file order, read a chunk at a time so that
// memory stays bounded whatever the file's size. Chunks are cut after a line
// end: the program writes one record per line, so a record is split over
// two chunks only when a value holds a line end.
class AdifStream {
 public:
  enum class Kind { kHeader, kRecord, kOther };
  struct Piece {
    Kind kind;
    std::string_view text;  // valid until the next call of Next
  };

  // False with *err empty when there is no such file.
  bool Open(const char* fileName, std::string* err) { return reader_.Open(fileName, err); }

  // The next piece; false at the end, or with *err set when reading failed.
  bool Next(Piece* piece, std::string* err) {
    if (next_ == pieces_.size() && !Fill(err)) return false;
    *piece = pieces_[next_++];
    return true;
  }

 private:
  bool Fill(std::string* err) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
    pieces_.clear();
    next_ = 0;
    for (;;) {
      if (!end_) {
        const size_t had = buffer_.size();
        buffer_.resize(had + kReadChunk);
        const int64_t got = reader_.Read(buffer_.data() + had, kReadChunk, err);
        buffer_.resize(had + static_cast<size_t>(std::max<int64_t>(got, 0)));
        if (got < 0) return false;
        if (got == 0) end_ = true;
      }
      size_t cut = buffer_.size();
      // At the bound, what the buffer holds is split as it is, and passed
      // on whole if no record can be read from it.
      const bool last = end_ || buffer_.size() >= kLineBound;
      if (!last) {
        const size_t lineEnd = buffer_.rfind('\n');
        if (lineEnd == std::string::npos) continue;
        cut = lineEnd + 1;
      }
      if (cut == 0) return false;  // the end, and nothing left
      Split(std::string_view(buffer_).substr(0, cut), last);
      if (!pieces_.empty()) return true;
      if (end_) return false;
      buffer_.erase(0, consumed_);
      consumed_ = 0;
    }
  }

  // Splits text; last says it is all there is (the end of the file) or all
  // that may be held (the bound): then what is left over is a piece too,
  // at the end, or at the bound when nothing else came of it.
  void Split(std::string_view text, bool last) {
    AdifFile file = SplitADIFile(text);
    if (!file.header.empty()) {
      pieces_.push_back({first_ ? Kind::kHeader : Kind::kOther, file.header});
    }
    for (std::string_view record : file.records) pieces_.push_back({Kind::kRecord, record});
    for (std::string_view other : file.unreadable) pieces_.push_back({Kind::kOther, other});
    std::sort(pieces_.begin(), pieces_.end(),
              [](const Piece& a, const Piece& b) { return a.text.data() < b.text.data(); });
    const size_t restAt = static_cast<size_t>(file.rest.data() - text.data());
    if (last && (end_ || restAt == 0)) {
      if (!IsBlank(file.rest)) pieces_.push_back({Kind::kOther, file.rest});
      consumed_ = text.size();
    } else {
      consumed_ = restAt;
    }
    if (consumed_ > 0) first_ = false;
  }

  FileReader reader_;
  std::string buffer_;
  size_t consumed_ = 0;  // the bytes of buffer_ that pieces_ came from
  std::vector<Piece> pieces_;
  size_t next_ = 0;
  bool end_ = false;
  bool first_ = true;
};

// Says once that the lock file cannot be used, and notes a busy one.
void NoteLock(const FileLock& lock) REQUIRES(unsentMu) {
  lockBusy = lock.state() == FileLock::State::kBusy;
  if (lock.state() != FileLock::State::kUnusable) {
    lockUnusableSaid = false;
  } else if (!lockUnusableSaid) {
    lockUnusableSaid = true;
    vhg_logger::Get().Log(
        "Cannot use the lock file; unsent records are still saved, but delivered ones stay in "
        "the file until the next start:",
        lock.error());
  }
}

// Writes the waiting records to the unsent file, or to this process's side
// file when the lock file is busy. Without a usable lock file they go to the
// unsent file all the same: losing them would be worse than a rare clash
// with another process.
bool WriteWaiting(const FileLock& lock, std::string* err) REQUIRES(unsentMu) {
  if (waiting.empty()) return true;
  const std::string target =
      lock.state() == FileLock::State::kBusy ? SideFileName(CurrentProcessId()) : kUnsentFileName;
  std::string text;
  text.reserve(waitingBytes + waiting.size());
  for (const std::string& record : waiting) (text += record) += '\n';
  // Synced: a QSO leaves the journal once it is here.
  if (!AppendWholeAndSync(target.c_str(), kHeader, text, err)) return false;
  appendCount += waiting.size();
  for (size_t i = 0; i < waiting.size(); ++i) {
    vhg_logger::Get().Log("Saved unsent record to:", target);
  }
  waiting.clear();
  waitingBytes = 0;
  return true;
}

// The label of the line that carries a record kept in no file.
constexpr char kUnsavedRecordLabel[] = "Could not save unsent record:";
// How long a record that no file takes is given to reach standard error,
// which may be a paused terminal.
constexpr std::chrono::seconds kStandardErrorWait{1};

// Writes text to standard error, waiting until deadline at most. True when
// it was written whole in time.
bool WriteStandardError(std::string text, std::chrono::steady_clock::time_point deadline) {
  auto written = std::make_shared<std::atomic<bool>>(false);
  const bool ended = RunWithin(
      deadline, [text = std::move(text), written] { written->store(WriteToStandardError(text)); });
  return ended && written->load();
}

// Logs the record after kUnsavedRecordLabel and writes it to standard error;
// false when standard error did not take it in time.
bool ToStandardError(const std::string& record) {
  vhg_logger::Get().Log(kUnsavedRecordLabel, record);
  const std::string line = std::string(kUnsavedRecordLabel) + " " + record + "\n";
  return WriteStandardError(line, std::chrono::steady_clock::now() + kStandardErrorWait);
}

// The side files to fold, in name order: this process's own, and those of
// processes that have ended (a live one may be appending to its own), or
// whose id another program has now.
std::vector<std::string> SideFilesToFold() {
  namespace fs = std::filesystem;
  constexpr size_t kPrefix = sizeof kUnsentSidePrefix - 1;
  constexpr size_t kSuffix = sizeof kUnsentSideSuffix - 1;
  std::error_code code;
  std::vector<std::string> sides;
  for (fs::directory_iterator it(".", code), end; !code && it != end; it.increment(code)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= kPrefix + kSuffix || name.rfind(kUnsentSidePrefix, 0) != 0 ||
        name.compare(name.size() - kSuffix, std::string::npos, kUnsentSideSuffix) != 0) {
      continue;
    }
    const std::string digits = name.substr(kPrefix, name.size() - kPrefix - kSuffix);
    if (digits.size() > 19 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const uint64_t pid = std::stoull(digits);
    if (pid == CurrentProcessId() || !TarnwickMayBeRunning(pid)) sides.push_back(name);
  }
  std::sort(sides.begin(), sides.end());
  return sides;
}

// Appends side's records to the unsent file in pieces. False with *err set
// when reading or writing failed.
bool AppendSideFile(const std::string& side, std::string* err, const std::atomic<bool>* stop)
    REQUIRES(unsentMu) {
  AdifStream in;
  if (!in.Open(side.c_str(), err)) return false;
  std::string text;
  AdifStream::Piece piece;
  while (in.Next(&piece, err)) {
    if (Stopped(stop)) return false;
    if (piece.kind == AdifStream::Kind::kHeader) continue;
    (text += Trimmed(piece.text)) += '\n';
    if (text.size() >= kWriteChunk) {
      if (!AppendWhole(kUnsentFileName, kHeader, text, err)) return false;
      text.clear();
    }
  }
  if (!err->empty()) return false;
  return text.empty() || AppendWhole(kUnsentFileName, kHeader, text, err);
}

// Moves the records of the side files (SideFilesToFold) into the unsent
// file and removes them. Caller holds the lock file. A side file that
// cannot be moved whole stays, and the unsent file is cut back.
void FoldSideFiles(const std::atomic<bool>* stop) REQUIRES(unsentMu) {
  namespace fs = std::filesystem;
  for (const std::string& side : SideFilesToFold()) {
    if (Stopped(stop)) return;
    std::error_code code;
    const bool existed = fs::exists(kUnsentFileName, code);
    const uintmax_t before = existed ? fs::file_size(kUnsentFileName, code) : 0;
    if (code) continue;
    std::string err;
    // The side file is closed before it is removed.
    if (AppendSideFile(side, &err, stop) && fs::remove(side, code)) {
      vhg_logger::Get().Log("Moved unsent records to " + std::string(kUnsentFileName) + " from:",
                            side);
      continue;
    }
    if (!err.empty()) vhg_logger::Get().Log(err, "");
    if (code) vhg_logger::Get().Log("remove " + side + ": " + code.message(), "");
    // Nothing is moved twice: what was appended from it goes again.
    if (existed) {
      fs::resize_file(kUnsentFileName, before, code);
    } else {
      fs::remove(kUnsentFileName, code);
    }
  }
}

// The journals in the working directory, in name order.
std::vector<std::string> JournalFiles() {
  namespace fs = std::filesystem;
  std::error_code code;
  std::vector<std::string> journals;
  for (fs::directory_iterator it(".", code), end; !code && it != end; it.increment(code)) {
    std::string name = it->path().filename().string();
    if (IsJournalName(name)) journals.push_back(std::move(name));
  }
  std::sort(journals.begin(), journals.end());
  return journals;
}

// Appends the records of journal to the unsent file, and text that is no
// whole record (a line a power cut left half written) to the damaged file,
// each synced. False with *err set when reading or writing failed.
bool MoveJournal(const std::string& journal, size_t* moved, size_t* damaged, std::string* err,
                 const std::atomic<bool>* stop) REQUIRES(unsentMu) {
  AdifStream in;
  if (!in.Open(journal.c_str(), err)) return err->empty();
  std::string records;
  std::string other;
  AdifStream::Piece piece;
  auto flush = [&] {
    const bool ok =
        (records.empty() || AppendWholeAndSync(kUnsentFileName, kHeader, records, err)) &&
        (other.empty() || AppendWholeAndSync(kUnsentDamagedFileName, "", other, err));
    records.clear();
    other.clear();
    return ok;
  };
  while (in.Next(&piece, err)) {
    if (Stopped(stop)) return false;
    if (piece.kind == AdifStream::Kind::kHeader) continue;
    if (piece.kind == AdifStream::Kind::kRecord) {
      (records += piece.text) += '\n';
      ++*moved;
    } else if (!IsBlank(piece.text)) {
      (other += Trimmed(piece.text)) += '\n';
      ++*damaged;
    }
    if (records.size() + other.size() >= kWriteChunk && !flush()) return false;
  }
  return err->empty() && flush();
}

// Takes over the QSOs of the journals whose process ended (nobody holds
// their lock): into the unsent file, and the journal and its lock file go.
// A journal that cannot be moved whole stays for the next pass; what was
// appended from it then meets the logbook as a duplicate.
void TakeOverEndedJournals(const std::atomic<bool>* stop) REQUIRES(unsentMu) {
  namespace fs = std::filesystem;
  for (const std::string& journal : JournalFiles()) {
    if (Stopped(stop)) return;
    const std::string lockName = journal + kJournalLockSuffix;
    {
      FileLock lock(lockName.c_str(), std::chrono::milliseconds(0));
      // Held by its own process, which runs; or no lock file can be used.
      if (!lock.held()) continue;
      size_t moved = 0;
      size_t damaged = 0;
      std::string err;
      std::error_code code;
      if (!MoveJournal(journal, &moved, &damaged, &err, stop) || !fs::remove(journal, code)) {
        // Cut short by a stop: what was moved meets the logbook twice.
        if (!Stopped(stop)) {
          vhg_logger::Get().Log(err.empty() ? "remove " + journal + ": " + code.message() : err,
                                "");
        }
        continue;
      }
      vhg_logger::Get().Log("Took over the QSOs of a tarnwick that ended, " +
                                std::to_string(moved) + ", into " + kUnsentFileName + " from:",
                            journal);
      if (damaged > 0) {
        vhg_logger::Get().Log("Kept " + std::to_string(damaged) +
                                  " line(s) that hold no whole record, as a power cut leaves them, "
                                  "in " +
                                  kUnsentDamagedFileName + " from:",
                              journal);
      }
    }
    std::error_code code;
    fs::remove(lockName, code);
  }
}

// Takes the lock file, folds the side files in, writes the waiting records
// and opens the unsent file for reading. kDone with in open, kDone with *err
// empty and in not open when there is no file, or kBusy.
WalkEnd BeginWalk(AdifStream* in, bool* opened, std::string* err, const std::atomic<bool>* stop) {
  *opened = false;
  MutexLock lock(unsentMu);
  FileLock fileLock(kUnsentLockFileName, kLockWait);
  NoteLock(fileLock);
  if (fileLock.state() == FileLock::State::kBusy) {
    *err = fileLock.error();
    return WalkEnd::kBusy;
  }
  if (fileLock.held()) {
    FoldSideFiles(stop);
    TakeOverEndedJournals(stop);
  }
  std::string writeErr;
  if (!WriteWaiting(fileLock, &writeErr)) {
    // Still no room; the records keep waiting.
  }
  if (in->Open(kUnsentFileName, err)) {
    *opened = true;
    return WalkEnd::kDone;
  }
  return err->empty() ? WalkEnd::kDone : WalkEnd::kBusy;
}

// Rewrites the unsent file without one copy of each record in gone, copying
// what stays piece by piece. Caller holds unsentMu and the lock file.
bool Rewrite(std::unordered_map<std::string, size_t>* gone, std::string* err,
             const std::atomic<bool>* stop) REQUIRES(unsentMu) {
  std::optional<AdifStream> in(std::in_place);
  if (!in->Open(kUnsentFileName, err)) return err->empty();
  FileReplacement out(kUnsentFileName);
  if (!out.Begin(err)) return false;
  std::string text;
  // Text that is no record goes behind the records, without the blanks
  // around it, which would otherwise grow by a line end at each rewrite.
  std::string behind;
  bool keptAny = false;
  bool first = true;
  AdifStream::Piece piece;
  while (in->Next(&piece, err)) {
    // Given up at a stop: the delivered records stay, and meet the logbook
    // as duplicates at the next pass.
    if (Stopped(stop)) {
      *err = "stopped";
      return false;
    }
    if (first) {
      first = false;
      if (piece.kind == AdifStream::Kind::kHeader) {
        (text += piece.text) += '\n';
        continue;
      }
      text += kHeader;
    }
    if (piece.kind == AdifStream::Kind::kRecord) {
      auto at = gone->find(std::string(piece.text));
      if (at != gone->end() && at->second > 0) {
        --at->second;
        continue;
      }
      (text += piece.text) += '\n';
    } else {
      (behind += Trimmed(piece.text)) += '\n';
      if (behind.size() > kUnreadableKeptBehind) {
        text += behind;
        behind.clear();
      }
    }
    keptAny = true;
    if (text.size() >= kWriteChunk) {
      if (!out.Write(text, err)) return false;
      text.clear();
    }
  }
  if (!err->empty()) return false;
  // Closed before the file is replaced or removed (Windows refuses either
  // while it is open).
  in.reset();
  if (!keptAny) {
    std::error_code code;
    if (!std::filesystem::remove(kUnsentFileName, code) && code) {
      *err = "remove " + std::string(kUnsentFileName) + ": " + code.message();
      return false;
    }
    return true;
  }
  text += behind;
  return out.Write(text, err) && out.Commit(err);
}

// Takes the delivered records out of the file.
WalkEnd RemoveDelivered(std::vector<std::string>* delivered, std::string* err,
                        const std::atomic<bool>* stop) {
  if (delivered->empty()) return WalkEnd::kDone;
  std::unordered_map<std::string, size_t> gone;
  for (std::string& record : *delivered) ++gone[std::move(record)];
  delivered->clear();
  MutexLock lock(unsentMu);
  // A rewrite without the lock could drop what another process appends
  // meanwhile; the delivered records stay instead.
  FileLock fileLock(kUnsentLockFileName, kLockWait);
  NoteLock(fileLock);
  if (fileLock.state() == FileLock::State::kBusy) {
    *err = fileLock.error();
    return WalkEnd::kBusy;
  }
  if (!fileLock.held()) {
    *err = fileLock.error();
    return WalkEnd::kStuck;
  }
  return Rewrite(&gone, err, stop) ? WalkEnd::kDone : WalkEnd::kStuck;
}

// Keeps record waiting in memory after an append failed with err, within
// the bound; past it the record goes whole to standard error (false).
bool KeepWaiting(const std::string& record, const std::string& err) REQUIRES(unsentMu) {
  if (waitingBytes + record.size() > kUnsentWaitingBound) {
    vhg_logger::Get().Log(err, "");
    if (!ToStandardError(record)) {
      vhg_logger::Get().Log("QSO lost: no disk space, and standard error took nothing in time", "");
    }
    return false;
  }
  waiting.push_back(record);
  waitingBytes += record.size();
  if (waiting.size() == 1) vhg_logger::Get().Log(err, "");
  vhg_logger::Get().Log("Unsent records waiting for disk space:", std::to_string(waiting.size()));
  return true;
}

}  // namespace

bool SaveUnsent(const Qso& qso) { return SaveUnsentRecords(std::span(&qso, 1)); }

bool SaveUnsentRecords(std::span<const Qso> qsos) {
  MutexLock lock(unsentMu);
  const size_t waitedBefore = waiting.size();
  const size_t waitedBytesBefore = waitingBytes;
  for (const Qso& qso : qsos) {
    waiting.push_back(qso.adif());
    waitingBytes += qso.adif().size();
  }
  if (waiting.size() == waitedBefore) return true;
  FileLock fileLock(kUnsentLockFileName, lockBusy ? std::chrono::milliseconds(0) : kLockWait);
  NoteLock(fileLock);
  std::string err;
  if (WriteWaiting(fileLock, &err)) return true;
  // No room: the new records wait behind the older ones, one by one within
  // the bound.
  std::vector<std::string> added(
      std::make_move_iterator(waiting.begin() + static_cast<std::ptrdiff_t>(waitedBefore)),
      std::make_move_iterator(waiting.end()));
  waiting.resize(waitedBefore);
  waitingBytes = waitedBytesBefore;
  bool allKept = true;
  for (const std::string& record : added) allKept = KeepWaiting(record, err) && allKept;
  return allKept;
}

std::vector<std::string> TakeUnsentWaiting() {
  MutexLock lock(unsentMu);
  std::vector<std::string> taken(std::make_move_iterator(waiting.begin()),
                                 std::make_move_iterator(waiting.end()));
  waiting.clear();
  waitingBytes = 0;
  return taken;
}

size_t ShowUnsavedAtStop(std::span<const std::string> records,
                         std::chrono::steady_clock::time_point deadline) {
  if (records.empty()) return 0;
  std::string text;
  for (const std::string& record : records) {
    vhg_logger::Get().Log(kUnsavedRecordLabel, record);
    text += std::string(kUnsavedRecordLabel) + " " + record + "\n";
  }
  if (WriteStandardError(std::move(text), deadline)) return 0;
  vhg_logger::Get().Log("QSOs lost at the stop, " + std::to_string(records.size()) +
                            ": no file could take them (the disk is full?) and standard error "
                            "took nothing in time",
                        "");
  return records.size();
}

WalkEnd WalkUnsent(const std::function<UnsentStep(const std::string& record)>& visit,
                   std::string* err, const std::atomic<bool>* stop) {
  err->clear();
  std::optional<AdifStream> in(std::in_place);
  bool opened = false;
  WalkEnd begun = BeginWalk(&*in, &opened, err, stop);
  if (begun != WalkEnd::kDone || !opened) return begun;
  std::vector<std::string> delivered;
  size_t deliveredBytes = 0;
  size_t kept = 0;  // records visited and left in the file
  AdifStream::Piece piece;
  while (in->Next(&piece, err)) {
    if (piece.kind != AdifStream::Kind::kRecord) continue;
    std::string record(piece.text);
    const UnsentStep step = visit(record);
    if (step == UnsentStep::kEndPass) break;
    if (step == UnsentStep::kKeep) {
      ++kept;
      continue;
    }
    deliveredBytes += record.size();
    delivered.push_back(std::move(record));
    if (delivered.size() < kBatchRecords && deliveredBytes < kBatchBytes) continue;
    deliveredBytes = 0;
    // The file is not held open while it is replaced (Windows would refuse
    // the rename).
    in.reset();
    const WalkEnd removed = RemoveDelivered(&delivered, err, stop);
    if (removed != WalkEnd::kDone) return removed;
    // Reading goes on in the new file after the records kept so far: a
    // rewrite only takes records out, keeping their order, and appends add
    // them at the end, so those still to visit stand after them.
    in.emplace();
    if (!in->Open(kUnsentFileName, err)) return err->empty() ? WalkEnd::kDone : WalkEnd::kBusy;
    size_t skipped = 0;
    while (skipped < kept && in->Next(&piece, err)) {
      if (piece.kind == AdifStream::Kind::kRecord) ++skipped;
    }
    if (skipped < kept) break;
  }
  const std::string readErr = *err;
  in.reset();
  const WalkEnd removed = RemoveDelivered(&delivered, err, stop);
  if (removed != WalkEnd::kDone) return removed;
  *err = readErr;
  return readErr.empty() ? WalkEnd::kDone : WalkEnd::kBusy;
}

uint64_t UnsentAppendCount() { return appendCount.load(); }

size_t UnsentRecordsWaiting() {
  MutexLock lock(unsentMu);
  return waiting.size();
}

bool LoadUnsent(std::vector<std::string>* records, std::string* err) {
  records->clear();
  err->clear();
  AdifStream in;
  bool opened = false;
  if (BeginWalk(&in, &opened, err, nullptr) != WalkEnd::kDone) return false;
  if (!opened) return true;
  AdifStream::Piece piece;
  while (in.Next(&piece, err)) {
    if (piece.kind == AdifStream::Kind::kRecord) records->emplace_back(piece.text);
  }
  return err->empty();
}

bool RemoveUnsent(const std::vector<std::string>& delivered, std::string* err) {
  std::vector<std::string> batch = delivered;
  return RemoveDelivered(&batch, err, nullptr) == WalkEnd::kDone;
}

}  // namespace tarnwick
