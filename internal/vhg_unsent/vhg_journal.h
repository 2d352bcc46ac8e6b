// This process's journal: every QSO the listeners read is appended to it
// before its upload starts, so that a crash, a kill -9 or a power cut loses
// no QSO that arrived before it. A QSO leaves the journal once it is settled:
// delivered, or written to the unsent file. When every QSO appended is
// settled, the journal is emptied.
//
// The file is "Tarnwick-unsent-journal-<pid>-<start time>.adi", one ADIF
// record a line behind an ADIF header, ready for a hand import like the
// unsent file. It is locked (an operating-system lock on the same name with
// ".lock" added) for as long as the process runs; a journal whose lock
// nobody holds belongs to a process that ended, and the next resend pass of
// any tarnwick in the directory takes its QSOs over into the unsent file
// (TakeOverEndedJournals, in vhg_unsent).
//
// Durability: each Append is one write; a thread of the journal's own makes
// the written lines last (fdatasync; FlushFileBuffers on Windows) at most
// kJournalSyncDelay after the first write it has not synced, one sync for
// everything written meanwhile. A new journal's name is made to last when it
// is created.
//
// Thread-safe: the listeners' door threads append, their upload threads
// settle.
#ifndef TARNWICK_INTERNAL_VHG_UNSENT_VHG_JOURNAL_H_
#define TARNWICK_INTERNAL_VHG_UNSENT_VHG_JOURNAL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "internal/vhg_adi/vhg_qso.h"
#include "internal/vhg_file/vhg_file.h"
#include "internal/vhg_thread/vhg_mutex.h"

namespace tarnwick {

inline constexpr char kJournalPrefix[] = "Tarnwick-unsent-journal-";
inline constexpr char kJournalSuffix[] = ".adi";
inline constexpr char kJournalLockSuffix[] = ".lock";
inline constexpr std::chrono::milliseconds kJournalSyncDelay{200};

class Journal {
 public:
  // The process's one journal.
  static Journal& Get();

  // Appends the QSOs' lines in one write, opening the journal first if it
  // is not open; they are then in flight until Settle. When the journal
  // cannot be written (a full disk), one line says so and the QSOs go on
  // from memory, as they would without a journal.
  void Append(std::span<const Qso> qsos);
  // count QSOs appended earlier are delivered, or written to the unsent file.
  void Settle(size_t count);
  // At the stop, after the unsent file has its last records: the journal is
  // synced, and removed when nothing in it is in flight.
  void Close();

  // This process's journal's name; empty until it is opened.
  std::string name() const;

  ~Journal();

 private:
  Journal() = default;
  bool OpenLocked(std::string* err) REQUIRES(mu_);
  void SyncLoop();

  mutable Mutex mu_;
  std::condition_variable_any dirtyCv_;
  std::string name_ GUARDED_BY(mu_);
  AppendFile file_ GUARDED_BY(mu_);
  // The lock held for the life of the journal.
  std::unique_ptr<FileLock> lock_ GUARDED_BY(mu_);
  bool failed_ GUARDED_BY(mu_) = false;  // the last write failed, and that was said
  uint64_t inFlight_ GUARDED_BY(mu_) = 0;
  bool dirty_ GUARDED_BY(mu_) = false;  // written since the last sync
  std::chrono::steady_clock::time_point dirtySince_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread syncer_;
};

// Whether name is a journal's (kJournalPrefix ... kJournalSuffix).
bool IsJournalName(std::string_view name);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_UNSENT_VHG_JOURNAL_H_
