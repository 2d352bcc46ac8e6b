// Resending the records kept in the unsent file, so QSOs made while the
// server or the internet was down reach the logbook by themselves.
//
// A Resender runs one thread: a pass when it starts, then one every
// kResendInterval, and one at once whenever ResendSoon is called (a fresh
// record was delivered, so the server is back), until Stop. A pass goes
// through the file oldest first and uploads each record with the settings it
// was made with, as a fresh record would be. Delivered records (duplicates
// included) leave the file. What a refusal does depends on its kind:
// - the settings (a 401 about the API key or the station profile id): the
//   record stays and the pass ends, since every other record would be
//   refused too; told once until something is delivered again;
// - server trouble (3xx, 404, 405, 5xx, an answer that is not the API's) and
//   transport failures: the record stays and the pass ends; the next pass
//   tries again;
// - the record itself: the record stays, the pass goes on, and this Resender
//   does not try that record again. A new Resender (the next start of the
//   listeners) does.
#ifndef TARNWICK_INTERNAL_VHG_LISTENERS_VHG_RESEND_H_
#define TARNWICK_INTERNAL_VHG_LISTENERS_VHG_RESEND_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "internal/vhg_tcp/vhg_tcp.h"
#include "internal/vhg_tcp/vhg_upload.h"
#include "internal/vhg_thread/vhg_mutex.h"

namespace tarnwick {

inline constexpr std::chrono::minutes kResendInterval{5};

class Resender {
 public:
  Resender(const std::string& cloudlogUrl, std::string apiKey, std::string stationProfileId);
  ~Resender();  // stops the thread
  Resender(const Resender&) = delete;
  Resender& operator=(const Resender&) = delete;

  void Start();
  // Ends the thread; an upload in progress is abandoned at once (its record
  // is still in the file).
  void Stop();

  // Asks for a pass at once, if none is running.
  void Wake();

  // Takes record, as it stands in the file, as refused for itself: this
  // Resender does not try it.
  void Skip(const std::string& record);

 private:
  void Loop();
  // One pass, on the Resender's thread.
  void Pass();
  bool stopping();

  const std::string url_;
  const std::string apiKey_;
  const std::string stationProfileId_;
  HttpClient http_;
  // Records refused for themselves, as they stand in the file: not tried
  // again by this Resender.
  Mutex refusedMu_;
  std::set<std::string> refusedForThemselves_ GUARDED_BY(refusedMu_);

  Mutex mu_;
  std::condition_variable_any wake_;
  bool stop_ GUARDED_BY(mu_) = false;
  bool soon_ GUARDED_BY(mu_) = false;  // a pass is asked for
  std::thread thread_;
};

// Wakes every started Resender: a fresh record was delivered, so the records
// kept meanwhile need not wait for the next interval.
void ResendSoon();

// The resend passes of every Resender, numbered in the order they begin:
// how many have begun, and the number of the latest that ended with every
// record it could deliver delivered (none left but those refused for
// themselves). A record appended to the unsent file before pass n began has
// been delivered (or refused for itself) once LastClearPass() >= n. Safe
// from any thread.
uint64_t PassesBegun();
uint64_t LastClearPass();

// Tells every started Resender that a fresh record was refused for itself
// and kept in the file: it is tried again at the next start, not before, so
// its refusal is told once per start.
void KeptForItself(const std::string& record);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_LISTENERS_VHG_RESEND_H_
