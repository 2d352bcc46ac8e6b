// Resending the records kept in the unsent file, so QSOs made while the
// server or the internet was down reach the logbook by themselves.
//
// A Resender runs one thread: a pass when it starts, then one every
// kResendInterval, until Stop. A pass goes through the file oldest first and
// uploads each record with the settings it was made with, as a fresh record
// would be. Delivered records (duplicates included) leave the file; a 401
// refusal, which means the settings are wrong, keeps the record and ends the
// pass; so does a transport failure. Other refusals keep the record and the
// pass goes on.
#ifndef TARNWICK_INTERNAL_VHG_LISTENERS_VHG_RESEND_H_
#define TARNWICK_INTERNAL_VHG_LISTENERS_VHG_RESEND_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "internal/vhg_tcp/vhg_tcp.h"

namespace tarnwick {

inline constexpr std::chrono::minutes kResendInterval{5};

class Resender {
 public:
  Resender(std::string cloudlogUrl, std::string apiKey, std::string stationProfileId);
  ~Resender();  // stops the thread
  Resender(const Resender&) = delete;
  Resender& operator=(const Resender&) = delete;

  void Start();
  // Ends the thread after the upload in progress, if any.
  void Stop();

  // Runs one pass on the calling thread.
  void Pass();

 private:
  void Loop();
  bool stopping();

  const std::string url_;
  const std::string apiKey_;
  const std::string stationProfileId_;
  HttpClient http_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_LISTENERS_VHG_RESEND_H_
