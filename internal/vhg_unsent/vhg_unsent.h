// "Tarnwick-unsent.adi": every record that could not be delivered, kept as a
// valid ADIF file in the working directory. It is the outbox of the resend
// passes, and the user may import it into Cloudlog by hand.
//
// Thread and process contract: every function takes one process-wide lock
// and then an operating-system lock on "Tarnwick-unsent.adi.lock" beside the
// file, so listener threads, and other tarnwick processes working in the
// same directory, may append while a resend pass reads or rewrites the file.
// No lock is waited on for more than 2 s: an append that cannot take the
// lock file in that time goes to a side file of this process's own,
// "Tarnwick-unsent-<pid>.adi", which the next pass that holds the lock folds
// into the unsent file. While the lock file stays busy, further appends try
// it once and go to the side file at once, so a stop is not held up record
// by record.
//
// The file is only ever appended to (an append that fails part way is cut
// back) or replaced whole (a temporary file renamed over it), so a process
// killed at any moment, or a full disk, leaves a valid file holding every
// record that was not delivered. A record that cannot be written at all (a
// full disk) waits in memory and is written with the next append that
// succeeds; see SaveUnsent.
#ifndef TARNWICK_INTERNAL_VHG_UNSENT_VHG_UNSENT_H_
#define TARNWICK_INTERNAL_VHG_UNSENT_VHG_UNSENT_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "internal/vhg_adi/vhg_qso.h"

namespace tarnwick {

inline constexpr char kUnsentFileName[] = "Tarnwick-unsent.adi";
inline constexpr char kUnsentLockFileName[] = "Tarnwick-unsent.adi.lock";
// Where text found in a journal that is no whole record is kept for a look.
inline constexpr char kUnsentDamagedFileName[] = "Tarnwick-unsent-damaged.adi";
// Side files are named kUnsentSidePrefix, a process id and kUnsentSideSuffix.
inline constexpr char kUnsentSidePrefix[] = "Tarnwick-unsent-";
inline constexpr char kUnsentSideSuffix[] = ".adi";
// The most record bytes kept in memory while the disk takes none.
inline constexpr size_t kUnsentWaitingBound = size_t{8} << 20;

// Appends the QSO's ADIF as one line, writing the ADIF header first when the
// file is new, and flushes it. Logs "Saved unsent record to:" with the file name (the
// unsent file or the side file). When the append fails, the record waits in
// memory and is written, before any later record, at the next append that
// succeeds (the next record, the next pass, or SaveUnsentAtStop); the
// failure's text is logged when waiting begins, and "Unsent records waiting
// for disk space:" with their number each time one more waits. A record that
// would take the waiting records past kUnsentWaitingBound is written whole to
// standard error and logged after "Could not save unsent record:", and false
// is returned; otherwise true (the record is kept).
bool SaveUnsent(const Qso& qso);

// As SaveUnsent for each QSO in turn, taking the file's lock and writing
// once for all of them: what a burst past the queue's bound goes through.
// Returns false when any QSO could not be kept.
bool SaveUnsentRecords(std::span<const Qso> qsos);

// Called once at the stop, after the last SaveUnsent: the records waiting
// in memory for disk space, handed over (to the journal, which keeps them
// for the next start).
std::vector<std::string> TakeUnsentWaiting();

// At the stop, for records no file could take: writes each whole to
// standard error after "Could not save unsent record:", and logs it, giving
// standard error until deadline. When standard error takes them not all in
// time (paused, closed), one line says how many QSOs were lost and why, and
// their number is returned; else 0.
size_t ShowUnsavedAtStop(std::span<const std::string> records,
                         std::chrono::steady_clock::time_point deadline);

// What a resend pass does with one kept record.
enum class UnsentStep { kDelivered, kKeep, kEndPass };
// How a walk through the unsent file ended.
enum class WalkEnd {
  kDone,   // every record visited (or visit ended the pass)
  kBusy,   // the lock was not free within its deadline, or the file could not be read: try at the
           // next pass
  kStuck,  // delivered records could not be removed from the file: resend nothing more until the
           // next start, or they would be uploaded again
};
// Walks the kept records (side files folded in first), oldest first, calling visit for each
// without holding the lock while visit runs; records visit calls delivered leave the file in
// batches. The file is read as a stream: memory stays bounded whatever its size. Records
// appended meanwhile, by this process or another, stay in the file. *err says why on kBusy and
// kStuck. Once *stop (when given) is set, the folds, take-overs and rewrites give up between
// pieces of at most a few MiB, leaving their files as they were: a stop waits for none of them.
WalkEnd WalkUnsent(const std::function<UnsentStep(const std::string& record)>& visit,
                   std::string* err, const std::atomic<bool>* stop = nullptr);

// How many records wait in memory for disk space (see SaveUnsent).
size_t UnsentRecordsWaiting();

// How many records this process has appended to the unsent file or its side files so far.
uint64_t UnsentAppendCount();

// The records in the file, oldest first, each as its text up to and
// including its end-of-record tag, side files folded in first. No file means
// no records. Text that is not a complete record is not returned (and stays
// in the file). False with *err when the lock is busy or the file cannot be
// read. For the tests, which look at the whole list; the program walks the
// file (WalkUnsent).
bool LoadUnsent(std::vector<std::string>* records, std::string* err);

// Removes one occurrence of each of delivered from the file, keeping
// everything else, records appended meanwhile included. When nothing is left
// the file is removed. False with *err when the lock is not held or the
// rewrite fails. Kept for the tests: WalkUnsent removes what its pass
// delivers by the same rewrite.
bool RemoveUnsent(const std::vector<std::string>& delivered, std::string* err);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_UNSENT_VHG_UNSENT_H_
