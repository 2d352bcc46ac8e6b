// Resending the records kept in the unsent file, so QSOs made while the
// server or the internet was down reach the logbook by themselves.
//
// A Resender runs one thread: a full pass when it starts and then every
// kResendInterval, and a woken pass whenever Wake is called (a fresh record
// was delivered, so the server is back) while the file holds records that
// are due, until Stop. A pass goes through the file oldest first and uploads
// each record with the target it was made with, as a fresh record would be.
// Delivered records (duplicates included) leave the file. What a refusal
// does depends on its kind:
// - the settings (a 401 about the API key or the station profile id): the
//   record stays and the pass ends, since every other record would be
//   refused too; told once until something is delivered again;
// - a 5xx, or no answer at all: the record stays and the pass goes on with
//   the next one. After kFailuresToEndPass such failures in a row (of
//   records not set aside) the pass asks the server for the key's station
//   list: a list, a 401 or a 404 says the server is up, and the pass goes
//   on; a 5xx or no answer is an outage, and ends it. A record
//   that drew a 5xx in a pass where another record was stored (or in a
//   woken pass, which a record just stored began) is the record's own
//   trouble (a field the database cannot take), as is one of a pass whose
//   question the server answered: it is set aside, told once,
//   skipped by woken passes and tried again by the full ones;
// - other server trouble (3xx, 404, 405, an answer that is not the API's):
//   the URL does not lead to the API, so the record stays and the pass ends;
// - the record itself: the record stays, the pass goes on, and this Resender
//   does not try that record again. A new Resender (the next start of the
//   listeners) does.
//
// Records are due when this process appended records since the last pass
// began, or a pass left records it did not get to. Records another process
// appends are found by the next full pass. Knowing that costs no
// file-system call, so Wake is cheap after every delivered record.
//
// Threads: Start and Stop are called by the controller that starts and stops
// the listeners (one thread at a time); Wake and Skip by the listeners'
// upload threads, at any time between construction and destruction, also
// after Stop (then they do nothing that matters).
#ifndef TARNWICK_INTERNAL_VHG_UNSENT_VHG_RESEND_H_
#define TARNWICK_INTERNAL_VHG_UNSENT_VHG_RESEND_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "internal/vhg_tcp/vhg_tcp.h"
#include "internal/vhg_thread/vhg_mutex.h"
#include "internal/vhg_unsent/vhg_unsent.h"
#include "internal/vhg_unsent/vhg_upload.h"

namespace tarnwick {

inline constexpr std::chrono::minutes kResendInterval{5};
// The most records a Resender remembers as refused for themselves, and as
// set aside: a digest of each, a few MiB at most whatever the file holds.
inline constexpr size_t kRememberedRecords = 100'000;

// Records remembered by a 64-bit digest of their text, at most capacity of
// them: past it the oldest is forgotten, and that record costs one more
// request at a later pass. Not thread-safe.
class RecordDigests {
 public:
  explicit RecordDigests(size_t capacity = kRememberedRecords) : capacity_(capacity) {}
  // Remembers record; false when it was remembered already. *forgot is set
  // when the oldest had to go to make room.
  bool Insert(std::string_view record, bool* forgot);
  bool Contains(std::string_view record) const;
  void Erase(std::string_view record);

 private:
  size_t capacity_;
  std::unordered_set<uint64_t> digests_;
  std::deque<uint64_t> order_;  // oldest first; may hold digests already erased
};
// A 5xx or a transport failure this many times in a row ends a pass.
inline constexpr int kFailuresToEndPass = 3;

class Resender {
 public:
  // interval is the time between full passes (kResendInterval but in tests).
  explicit Resender(UploadTarget target,
                    std::chrono::steady_clock::duration interval = kResendInterval);
  ~Resender();  // stops the thread
  Resender(const Resender&) = delete;
  Resender& operator=(const Resender&) = delete;

  // Starts the thread, which begins with a full pass. Once only.
  void Start();
  // Ends the thread; an upload in progress is abandoned at once (its record
  // is still in the file). Returns when the thread has ended.
  void Stop();

  // Asks for a woken pass at once, if records are due and none is running.
  void Wake();

  // Takes record, as it stands in the file, as refused for itself: this
  // Resender does not try it.
  void Skip(const std::string& record);

  // The passes this Resender has begun, numbered in order, and the number of
  // the latest that ended with every record it could deliver delivered (none
  // left but those set aside or refused for themselves). A record appended
  // to the unsent file before pass n began has left it (or was set aside)
  // once LastClearPass() >= n. Safe from any thread.
  uint64_t PassesBegun() const { return passesBegun_.load(); }
  uint64_t LastClearPass() const { return lastClearPass_.load(); }

 private:
  void Loop();
  struct PassTally;
  // One pass, on the Resender's thread; a woken one skips the records set
  // aside.
  void Pass(bool woken);
  // A pass's steps: one record of the file, what its upload's answer makes of
  // it, and the pass's end (records set aside, the summary line).
  UnsentStep Visit(PassTally& pass, const std::string& raw);
  UnsentStep Answered(PassTally& pass, const std::string& raw, const Qso& qso,
                      const UploadOutcome& outcome, bool setAside);
  void EndPass(PassTally& pass, WalkEnd end, const std::string& err);
  bool RefusedForItself(const std::string& raw);
  // After kFailuresToEndPass failures in a row: whether the server answers
  // a question without a record (the key's station list) as a logbook that
  // is up does.
  bool ServerAnswers();
  bool Due() const;
  bool stopping();

  const UploadTarget target_;
  const std::chrono::steady_clock::duration interval_;
  HttpClient http_;
  // Records refused for themselves, as they stand in the file: not tried
  // again by this Resender.
  Mutex refusedMu_;
  RecordDigests refusedForThemselves_ GUARDED_BY(refusedMu_);
  // Records set aside after a 5xx, as they stand in the file: tried by full
  // passes only. Used by the Resender's thread only.
  RecordDigests setAside_;
  // Said once a run that a memory of records was full.
  std::atomic<bool> forgetSaid_{false};
  // Remembers record in digests, saying once a run when the oldest had to
  // go; false when it was remembered already.
  bool Remember(RecordDigests* digests, std::string_view record);

  // UnsentAppendCount when the last pass began.
  std::atomic<uint64_t> appendsAtPass_{0};
  std::atomic<uint64_t> passesBegun_{0};
  std::atomic<uint64_t> lastClearPass_{0};
  // The last pass left records that a woken pass would try.
  std::atomic<bool> leftDue_{false};
  // Delivered records could not be removed from the file: nothing more is
  // resent, or they would be uploaded again.
  std::atomic<bool> stuck_{false};

  Mutex mu_;
  std::condition_variable_any wake_;
  bool stop_ GUARDED_BY(mu_) = false;
  // Set with stop_, for the walk's folds and rewrites to give up.
  std::atomic<bool> abandon_{false};
  bool soon_ GUARDED_BY(mu_) = false;  // a woken pass is asked for
  std::thread thread_;
};

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_UNSENT_VHG_RESEND_H_
