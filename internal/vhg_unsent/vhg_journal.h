// This process's journal: every QSO the listeners read is appended to it
// before its upload starts, so that a crash, a kill -9 or a power cut loses
// no QSO that arrived before it. A QSO leaves the journal once it is settled:
// delivered, or written to the unsent file. When every QSO appended is
// settled, the journal is emptied. At a stop the QSOs still in flight simply
// stay in it: nothing is left to save.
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
// everything written meanwhile, without holding the journal while it syncs.
// A new journal's name is made to last when it is created.
//
// A full disk: the lines that could not be written wait in memory (at most
// kJournalWaitingBound bytes of them; the QSOs themselves go on to their
// upload from memory all the same) and are written as soon as a write
// succeeds again, tried at each append and each second.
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
#include <vector>

#include "internal/vhg_adi/vhg_qso.h"
#include "internal/vhg_file/vhg_file.h"
#include "internal/vhg_thread/vhg_mutex.h"

namespace tarnwick {

inline constexpr char kJournalPrefix[] = "Tarnwick-unsent-journal-";
inline constexpr char kJournalSuffix[] = ".adi";
inline constexpr char kJournalLockSuffix[] = ".lock";
inline constexpr std::chrono::milliseconds kJournalSyncDelay{200};
// The most bytes of lines kept in memory while the disk takes none.
inline constexpr size_t kJournalWaitingBound = size_t{8} << 20;

class Journal {
 public:
  // The process's one journal. It is never destroyed, so that a sync still
  // running when the process ends harms nothing.
  static Journal& Get();

  // Appends the QSOs' lines in one write, opening the journal first if it
  // is not open; they are then in flight until Settle, or kept by
  // KeepAtStop. When the journal cannot be written (a full disk), one line
  // says so and how many QSOs wait for disk space, and they go on from
  // memory.
  void Append(std::span<const Qso> qsos);
  // count QSOs appended earlier are delivered, or written to the unsent file.
  void Settle(size_t count);
  // At the stop: QSOs appended earlier and never settled (still queued, or
  // their upload abandoned) stay for the next start.
  void KeepAtStop(std::span<const Qso> qsos);
  // At the stop, once nothing appends or settles any more: the journal is
  // left holding just the QSOs kept (KeepAtStop) and the lines of
  // alsoKeep (records that waited in memory for the unsent file), and is
  // removed when there are none. What it holds is made to last unless that
  // takes past deadline (it is in the system's cache by then). Returns the
  // lines that could be written to no file (the disk full), for the caller
  // to show.
  std::vector<std::string> Close(std::span<const std::string> alsoKeep,
                                 std::chrono::steady_clock::time_point deadline);

  // This process's journal's name; empty until it is opened.
  std::string name() const;

 private:
  Journal() = default;
  // What Close takes from the journal's state, which it then empties.
  struct Leaving {
    std::string lines;  // the QSOs to keep, one a line
    std::string extra;  // those of them the old journal lacks
    size_t toKeep = 0;
    bool keptAll = false;                // every QSO in flight was kept
    bool oldHoldsKept = false;           // the old journal holds every QSO kept
    bool asItIs = false;                 // the old journal holds just those
    bool appendToOld = false;            // too many to write again: extra goes to the old one
    std::vector<std::string> unwritten;  // what no file holds if the writing fails
    std::shared_ptr<AppendFile> old;
    std::unique_ptr<FileLock> oldLock;
    std::string oldName;
  };
  Leaving LeaveLocked(std::span<const std::string> alsoKeep) REQUIRES(mu_);
  bool OpenLocked(std::string* err) REQUIRES(mu_);
  // Writes the lines that waited for disk space, then text (count QSOs).
  bool WriteLocked(std::string_view text, size_t count, std::string* err) REQUIRES(mu_);
  // Keeps text (count QSOs) in memory after a write failed with err.
  void WaitForSpace(std::string_view text, size_t count, const std::string& err) REQUIRES(mu_);
  void SyncLoop(uint64_t generation);

  mutable Mutex mu_;
  std::condition_variable_any dirtyCv_;
  std::string name_ GUARDED_BY(mu_);
  // Shared with the sync thread, which syncs without holding mu_.
  std::shared_ptr<AppendFile> file_ GUARDED_BY(mu_);
  // The lock held for the life of the journal.
  std::unique_ptr<FileLock> lock_ GUARDED_BY(mu_);
  uint64_t inFlight_ GUARDED_BY(mu_) = 0;
  // Lines written to the file since it was last emptied.
  uint64_t inFile_ GUARDED_BY(mu_) = 0;
  // Lines no write could take yet, oldest first, and how many QSOs they
  // are; notHeld_ counts those past the bound, which only the queue holds.
  std::string waiting_ GUARDED_BY(mu_);
  size_t waitingQsos_ GUARDED_BY(mu_) = 0;
  size_t notHeld_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point toldWaitingAt_ GUARDED_BY(mu_);
  // The QSOs kept at the stop, and how many.
  std::string kept_ GUARDED_BY(mu_);
  size_t keptQsos_ GUARDED_BY(mu_) = 0;
  bool dirty_ GUARDED_BY(mu_) = false;  // written since the last sync
  std::chrono::steady_clock::time_point dirtySince_ GUARDED_BY(mu_);
  // The sync thread of this generation runs; Close begins the next.
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  bool syncerRuns_ GUARDED_BY(mu_) = false;
};

// Whether name is a journal's (kJournalPrefix ... kJournalSuffix).
bool IsJournalName(std::string_view name);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_UNSENT_VHG_JOURNAL_H_
