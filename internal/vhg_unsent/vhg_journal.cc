#include "internal/vhg_unsent/vhg_journal.h"

#include <filesystem>
#include <system_error>

#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_unsent/vhg_unsent.h"

namespace tarnwick {
namespace {

constexpr char kJournalHeader[] =
    "QSOs Tarnwick received and had not yet delivered to Cloudlog.\n"
    "<adif_ver:5>3.1.4 <programid:8>Tarnwick <EOH>\n";

}  // namespace

bool IsJournalName(std::string_view name) {
  constexpr std::string_view kPrefix = kJournalPrefix;
  constexpr std::string_view kSuffix = kJournalSuffix;
  return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

Journal& Journal::Get() {
  static Journal journal;
  return journal;
}

Journal::~Journal() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  dirtyCv_.notify_all();
  if (syncer_.joinable()) syncer_.join();
}

std::string Journal::name() const {
  MutexLock lock(mu_);
  return name_;
}

bool Journal::OpenLocked(std::string* err) {
  // The start time tells apart the journals of two processes that had the
  // same id.
  const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const std::string name = kJournalPrefix + std::to_string(CurrentProcessId()) + "-" +
                           std::to_string(started) + kJournalSuffix;
  auto lock =
      std::make_unique<FileLock>((name + kJournalLockSuffix).c_str(), std::chrono::milliseconds(0));
  if (!lock->held()) {
    *err = lock->error();
    return false;
  }
  if (!file_.Open(name, err)) return false;
  name_ = name;
  lock_ = std::move(lock);
  if (!syncer_.joinable()) syncer_ = std::thread([this] { SyncLoop(); });
  return true;
}

void Journal::Append(std::span<const Qso> qsos) {
  if (qsos.empty()) return;
  std::string text;
  for (const Qso& qso : qsos) (text += qso.adif()) += '\n';
  bool wake = false;
  {
    MutexLock lock(mu_);
    inFlight_ += qsos.size();
    std::string err;
    if ((!file_.is_open() && !OpenLocked(&err)) || !file_.Append(kJournalHeader, text, &err)) {
      // Said once until a write succeeds again.
      if (!failed_) vhg_logger::Get().Log("Cannot write the journal; QSOs go on from memory:", err);
      failed_ = true;
      return;
    }
    failed_ = false;
    if (!dirty_) {
      dirty_ = true;
      dirtySince_ = std::chrono::steady_clock::now();
      wake = true;
    }
  }
  if (wake) dirtyCv_.notify_one();
}

void Journal::Settle(size_t count) {
  MutexLock lock(mu_);
  inFlight_ -= std::min<uint64_t>(count, inFlight_);
  // Emptied only once what left it for the unsent file is there for good;
  // records that wait in memory for disk space are not.
  if (inFlight_ == 0 && file_.is_open() && file_.size() > 0 && UnsentRecordsWaiting() == 0) {
    file_.Clear();
    dirty_ = false;
  }
}

void Journal::Close() {
  MutexLock lock(mu_);
  if (!file_.is_open()) return;
  std::string err;
  if (inFlight_ == 0 && UnsentRecordsWaiting() == 0) {
    file_.Close();
    std::error_code code;
    std::filesystem::remove(name_, code);
    lock_.reset();
    std::filesystem::remove(name_ + kJournalLockSuffix, code);
    return;
  }
  // What is still in flight is taken over by the next start.
  if (dirty_ && !file_.Sync(&err)) vhg_logger::Get().Log(err, "");
  dirty_ = false;
  file_.Close();
}

void Journal::SyncLoop() {
  MutexLock lock(mu_);
  for (;;) {
    while (!stop_ && !dirty_) dirtyCv_.wait(lock);
    if (stop_) return;
    // One sync for every write of the next moment.
    const auto at = dirtySince_ + kJournalSyncDelay;
    while (!stop_ && dirty_ && dirtyCv_.wait_until(lock, at) != std::cv_status::timeout) {
    }
    if (stop_ || !dirty_) continue;
    dirty_ = false;
    std::string err;
    if (file_.is_open() && !file_.Sync(&err)) vhg_logger::Get().Log(err, "");
  }
}

}  // namespace tarnwick
