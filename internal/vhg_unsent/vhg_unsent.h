// "Tarnwick-unsent.adi": every record that could not be delivered, kept as a
// valid ADIF file in the working directory. It is the outbox of the resend
// passes, and the user may import it into Cloudlog by hand.
//
// Thread and process contract: every function takes one process-wide lock
// and then an operating-system lock on "Tarnwick-unsent.adi.lock" beside the
// file, so listener threads, and other tarnwick processes working in the
// same directory, may append while a resend pass reads or rewrites the file.
// The file is only ever appended to (an append that fails part way is cut
// back) or replaced whole (a temporary file renamed over it), so a process
// killed at any moment, or a full disk, leaves a valid file holding every
// record that was not delivered.
#ifndef TARNWICK_INTERNAL_VHG_UNSENT_VHG_UNSENT_H_
#define TARNWICK_INTERNAL_VHG_UNSENT_VHG_UNSENT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarnwick {

inline constexpr char kUnsentFileName[] = "Tarnwick-unsent.adi";
inline constexpr char kUnsentLockFileName[] = "Tarnwick-unsent.adi.lock";

// Appends record as one line, writing the ADIF header first when the file is
// new, and flushes it. Logs "Saved unsent record to:" with the file name, or
// the failure's text and "Could not save unsent record:" with the record.
// Returns true when the record is in the file. A record with no field (a bare
// "<eor>") holds nothing: it is not written, and true is returned.
bool SaveUnsent(const std::string& record);

// The records in the file, oldest first, each as its text up to and
// including its end-of-record tag. No file means no records. Text that is not
// a complete record is not returned (and stays in the file).
bool LoadUnsent(std::vector<std::string>* records, std::string* err);

// Removes one occurrence of each of delivered from the file, keeping
// everything else, records appended meanwhile included. When nothing is left
// the file is removed.
bool RemoveUnsent(const std::vector<std::string>& delivered, std::string* err);

// What a resend pass does with one kept record.
enum class UnsentStep { kDelivered, kKeep, kEndPass };

// How a walk through the unsent file ended.
enum class WalkEnd {
  kDone,   // every record visited (or visit ended the pass)
  kBusy,   // the lock was not free within its deadline, or the file could not be read: try at
           // the next pass
  kStuck,  // delivered records could not be removed from the file: resend nothing more until
           // the next start, or they would be uploaded again
};

// Walks the kept records (side files folded in first), oldest first, calling
// visit for each without holding the lock while visit runs; records visit
// calls delivered leave the file in batches. *err tells why a walk did not
// end kDone.
WalkEnd WalkUnsent(const std::function<UnsentStep(const std::string& record)>& visit,
                   std::string* err);

// How many records this process has appended to the unsent file or its side
// files so far. Cheap: no file-system call.
uint64_t UnsentAppendCount();

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_UNSENT_VHG_UNSENT_H_
