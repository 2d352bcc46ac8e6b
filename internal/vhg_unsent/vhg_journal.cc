#include "internal/vhg_unsent/vhg_journal.h"

#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_thread/vhg_deadline.h"
#include "internal/vhg_unsent/vhg_unsent.h"

namespace tarnwick {
namespace {

constexpr char kJournalHeader[] =
    "QSOs Tarnwick received and had not yet delivered to Cloudlog.\n"
    "<adif_ver:5>3.1.4 <programid:8>Tarnwick <EOH>\n";
// While lines wait for disk space, a write is tried this often, and their
// number is told again this often.
constexpr std::chrono::seconds kSpaceRetry{1};
constexpr std::chrono::seconds kSpaceRetell{60};

std::string NewJournalName() {
  // The start time tells apart the journals of two processes that had the
  // same id, and a journal from the one it replaces at a stop.
  const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return kJournalPrefix + std::to_string(CurrentProcessId()) + "-" + std::to_string(started) +
         kJournalSuffix;
}

// Adds each line of text to *lines.
void SplitLines(std::string_view text, std::vector<std::string>* lines) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines->emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

// At a stop the journal is written again only when what it keeps is at
// most this much; more is left as it is, with what it lacks appended.
constexpr size_t kStopRewriteBytes = size_t{4} << 20;
// The most QSOs a stop names one by one.
constexpr size_t kKeptLinesAtStop = 1000;

// Shared by Close and the thread that writes the journal's last contents,
// which may outlive Close's deadline.
struct Closing {
  Mutex mu;
  bool written GUARDED_BY(mu) = false;  // the lines are in a journal, synced or not
  std::string err GUARDED_BY(mu);
  std::string name GUARDED_BY(mu);  // the new journal's
  // The new journal's lock, held until the process ends.
  std::unique_ptr<FileLock> lock GUARDED_BY(mu);
};

// Writes lines to a new journal, then removes oldName if removeOld.
void WriteNewJournal(const std::string& lines, const std::string& oldName, bool removeOld,
                     Closing* closing) {
  const std::string name = NewJournalName();
  const std::string part = name + ".part";
  auto lock =
      std::make_unique<FileLock>((name + kJournalLockSuffix).c_str(), std::chrono::milliseconds(0));
  std::string err = lock->held() ? "" : lock->error();
  AppendFile file;
  bool written = lock->held() && file.Open(part, &err) && file.Append(kJournalHeader, lines, &err);
  if (written) file.Sync(&err);
  file.Close();
  std::error_code code;
  if (written) {
    std::filesystem::rename(part, name, code);
    written = !code;
    if (code) err = "rename " + part + ": " + code.message();
  }
  if (!written) std::filesystem::remove(part, code);
  {
    MutexLock locked(closing->mu);
    closing->written = written;
    closing->err = err;
    closing->name = name;
    closing->lock = std::move(lock);
  }
  if (written && removeOld && !oldName.empty()) std::filesystem::remove(oldName, code);
}

// The line that says where the QSOs kept at a stop are.
void TellKept(size_t count, const std::string& name) {
  vhg_logger::Get().Log("QSOs kept for the next start, " + std::to_string(count) + ", in:", name);
}

}  // namespace

bool IsJournalName(std::string_view name) {
  constexpr std::string_view kPrefix = kJournalPrefix;
  constexpr std::string_view kSuffix = kJournalSuffix;
  return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

Journal& Journal::Get() {
  static Journal* const journal = new Journal;
  return *journal;
}

std::string Journal::name() const {
  MutexLock lock(mu_);
  return name_;
}

bool Journal::OpenLocked(std::string* err) {
  std::string name = NewJournalName();
  auto lock =
      std::make_unique<FileLock>((name + kJournalLockSuffix).c_str(), std::chrono::milliseconds(0));
  if (!lock->held()) {
    *err = lock->error();
    return false;
  }
  auto file = std::make_shared<AppendFile>();
  if (!file->Open(name, err)) return false;
  name_ = std::move(name);
  file_ = std::move(file);
  lock_ = std::move(lock);
  if (!syncerRuns_) {
    syncerRuns_ = true;
    // Never joined: a stop does not wait for a sync.
    std::thread([this, generation = generation_] { SyncLoop(generation); }).detach();
  }
  return true;
}

bool Journal::WriteLocked(std::string_view text, size_t count, std::string* err) {
  if (!file_ && !OpenLocked(err)) return false;
  std::string data;
  std::string_view all = text;
  if (!waiting_.empty()) {
    data.reserve(waiting_.size() + text.size());
    (data += waiting_) += text;
    all = data;
  }
  if (!file_->Append(kJournalHeader, all, err)) return false;
  if (!waiting_.empty()) {
    vhg_logger::Get().Log("QSOs written to the journal once disk space returned:",
                          std::to_string(waitingQsos_));
  }
  inFile_ += waitingQsos_ + count;
  waiting_.clear();
  waiting_.shrink_to_fit();
  waitingQsos_ = 0;
  if (!dirty_) {
    dirty_ = true;
    dirtySince_ = std::chrono::steady_clock::now();
    dirtyCv_.notify_one();
  }
  return true;
}

void Journal::WaitForSpace(std::string_view text, size_t count, const std::string& err) {
  const bool first = waitingQsos_ == 0 && notHeld_ == 0;
  if (waiting_.size() + text.size() <= kJournalWaitingBound) {
    waiting_ += text;
    waitingQsos_ += count;
  } else {
    // Past the bound only the queue's memory holds them.
    notHeld_ += count;
  }
  if (!first) return;
  vhg_logger::Get().Log("Cannot write the journal; QSOs go on from memory:", err);
  vhg_logger::Get().Log("QSOs waiting for disk space:", std::to_string(waitingQsos_ + notHeld_));
  toldWaitingAt_ = std::chrono::steady_clock::now();
  dirtyCv_.notify_one();  // the sync thread tries again each second
}

void Journal::Append(std::span<const Qso> qsos) {
  if (qsos.empty()) return;
  std::string text;
  for (const Qso& qso : qsos) (text += qso.adif()) += '\n';
  MutexLock lock(mu_);
  inFlight_ += qsos.size();
  std::string err;
  if (!WriteLocked(text, qsos.size(), &err)) WaitForSpace(text, qsos.size(), err);
}

void Journal::Settle(size_t count) {
  MutexLock lock(mu_);
  inFlight_ -= std::min<uint64_t>(count, inFlight_);
  // Emptied only once what left it for the unsent file is there for good;
  // records that wait in memory for disk space are not.
  if (inFlight_ > 0 || UnsentRecordsWaiting() > 0) return;
  if (file_ && file_->size() > 0) file_->Clear();
  inFile_ = 0;
  dirty_ = false;
  waiting_.clear();
  waitingQsos_ = 0;
  notHeld_ = 0;
}

void Journal::KeepAtStop(std::span<const Qso> qsos) {
  MutexLock lock(mu_);
  for (const Qso& qso : qsos) {
    (kept_ += qso.adif()) += '\n';
    // Each says where it is, up to a bound; Close counts the rest.
    if (keptQsos_++ < kKeptLinesAtStop) {
      vhg_logger::Get().Log("Kept for the next start:", qso.description());
    }
  }
}

std::vector<std::string> Journal::Close(std::span<const std::string> alsoKeep,
                                        std::chrono::steady_clock::time_point deadline) {
  Leaving leaving;
  {
    MutexLock lock(mu_);
    leaving = LeaveLocked(alsoKeep);
  }
  std::error_code code;
  if (leaving.toKeep == 0 && leaving.keptAll) {
    // Everything was delivered or is in the unsent file: the journal goes.
    leaving.old.reset();
    if (!leaving.oldName.empty()) {
      std::filesystem::remove(leaving.oldName, code);
      leaving.oldLock.reset();
      std::filesystem::remove(leaving.oldName + kJournalLockSuffix, code);
    }
    return {};
  }
  if (leaving.asItIs) {
    // Synced within the deadline; past it the lines are in the system's
    // cache, and the thread syncing them ends with the process.
    RunWithin(deadline, [old = leaving.old] {
      std::string err;
      old->Sync(&err);
    });
    TellKept(leaving.toKeep, leaving.oldName);
    return {};
  }
  auto closing = std::make_shared<Closing>();
  bool ended = false;
  if (leaving.appendToOld) {
    // Too much to write again within the stop: the old journal keeps what
    // was delivered too, which the next start meets as duplicates.
    ended = RunWithin(deadline, [closing, old = leaving.old, extra = std::move(leaving.extra)] {
      std::string err;
      const bool written = old->Append(kJournalHeader, extra, &err);
      if (written) old->Sync(&err);
      MutexLock lock(closing->mu);
      closing->written = written;
      closing->err = err;
    });
  } else {
    // A new journal with just the QSOs kept, written under a name no pass
    // takes over until it is whole; the old one goes once the new one holds
    // them. A crash in between leaves both: the next start then meets some
    // QSOs twice, which the logbook takes as duplicates.
    leaving.old.reset();
    ended = RunWithin(deadline, [closing, lines = std::move(leaving.lines),
                                 oldName = leaving.oldName, removeOld = leaving.keptAll] {
      WriteNewJournal(lines, oldName, removeOld, closing.get());
    });
  }
  bool written = false;
  std::string err;
  std::string name = leaving.oldName;
  {
    MutexLock lock(closing->mu);
    written = closing->written;
    err = closing->err;
    if (!closing->name.empty()) name = closing->name;
  }
  if (!written) {
    vhg_logger::Get().Log(
        err.empty() ? "The journal could not be written in time at the stop" : err, "");
    // The old journal still holds the QSOs kept; the caller shows the rest.
    if (leaving.oldHoldsKept) TellKept(leaving.toKeep - leaving.unwritten.size(), leaving.oldName);
    return std::move(leaving.unwritten);
  }
  TellKept(leaving.toKeep, name);
  if (ended && !leaving.appendToOld && leaving.keptAll && !leaving.oldName.empty()) {
    leaving.oldLock.reset();
    std::filesystem::remove(leaving.oldName + kJournalLockSuffix, code);
  }
  return {};
}

Journal::Leaving Journal::LeaveLocked(std::span<const std::string> alsoKeep) {
  Leaving leaving;
  // The sync thread ends; a later Append (only tests append after a stop)
  // begins a new journal with a sync thread of its own.
  ++generation_;
  syncerRuns_ = false;
  dirtyCv_.notify_all();
  leaving.lines = std::move(kept_);
  std::string extra;
  for (const std::string& record : alsoKeep) (extra += record) += '\n';
  leaving.lines += extra;
  leaving.toKeep = keptQsos_ + alsoKeep.size();
  // Every QSO appended and never settled was kept; if one was not, the old
  // journal stays besides, so that nothing is lost for a miscount.
  leaving.keptAll = keptQsos_ == inFlight_;
  const bool oldHoldsKept = file_ != nullptr && waiting_.empty() && notHeld_ == 0;
  leaving.oldHoldsKept = oldHoldsKept;
  // The file already holds just the QSOs kept: it stays as it is.
  leaving.asItIs = oldHoldsKept && leaving.keptAll && alsoKeep.empty() && inFile_ == keptQsos_;
  leaving.appendToOld = oldHoldsKept && leaving.lines.size() > kStopRewriteBytes;
  // What no file holds yet, shown by the caller if no file takes it.
  if (oldHoldsKept) {
    leaving.unwritten.assign(alsoKeep.begin(), alsoKeep.end());
  } else {
    SplitLines(leaving.lines, &leaving.unwritten);
  }
  leaving.extra = std::move(extra);
  if (keptQsos_ > kKeptLinesAtStop) {
    vhg_logger::Get().Log("Kept for the next start, besides those named:",
                          std::to_string(keptQsos_ - kKeptLinesAtStop));
  }
  leaving.old = std::move(file_);
  leaving.oldLock = std::move(lock_);
  leaving.oldName = std::move(name_);
  name_.clear();
  inFlight_ = inFile_ = 0;
  keptQsos_ = waitingQsos_ = notHeld_ = 0;
  kept_.clear();
  waiting_.clear();
  dirty_ = false;
  return leaving;
}

void Journal::SyncLoop(uint64_t generation) {
  MutexLock lock(mu_);
  for (;;) {
    while (generation == generation_ && !dirty_ && waiting_.empty()) {
      dirtyCv_.wait(lock);
    }
    if (generation != generation_) return;
    if (!dirty_) {
      // Lines wait for disk space: tried again each second.
      const auto at = std::chrono::steady_clock::now() + kSpaceRetry;
      while (generation == generation_ &&
             dirtyCv_.wait_until(lock, at) != std::cv_status::timeout) {
      }
      if (generation != generation_ || waiting_.empty()) continue;
      std::string err;
      if (!WriteLocked("", 0, &err) &&
          std::chrono::steady_clock::now() - toldWaitingAt_ >= kSpaceRetell) {
        vhg_logger::Get().Log("QSOs waiting for disk space:",
                              std::to_string(waitingQsos_ + notHeld_));
        toldWaitingAt_ = std::chrono::steady_clock::now();
      }
      continue;
    }
    // One sync for every write of the next moment.
    const auto at = dirtySince_ + kJournalSyncDelay;
    while (generation == generation_ && dirty_ &&
           dirtyCv_.wait_until(lock, at) != std::cv_status::timeout) {
    }
    if (generation != generation_ || !dirty_) continue;
    dirty_ = false;
    // Appends go on while it syncs.
    std::shared_ptr<AppendFile> file = file_;
    lock.unlock();
    std::string err;
    const bool synced = !file || file->Sync(&err);
    if (!synced) vhg_logger::Get().Log(err, "");
    lock.lock();
  }
}

}  // namespace tarnwick
