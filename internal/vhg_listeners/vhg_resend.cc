#include "internal/vhg_listeners/vhg_resend.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "internal/vhg_adi/vhg_adi_parser.h"
#include "internal/vhg_listeners/vhg_listeners.h"
#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_tcp/vhg_url.h"
#include "internal/vhg_unsent/vhg_unsent.h"

namespace tarnwick {
namespace {

// The last 401 reason logged by any pass of this process, so a refusal that
// stays is told once, not at every pass or every R.
Mutex unauthorizedMu;
std::string lastUnauthorized GUARDED_BY(unauthorizedMu);

// Whether reason differs from the one told last, remembering it.
bool IsNewRefusal(const std::string& reason) {
  MutexLock lock(unauthorizedMu);
  if (reason == lastUnauthorized) return false;
  lastUnauthorized = reason;
  return true;
}

// The passes begun, and the number of the latest clear one.
std::atomic<uint64_t> passesBegun{0};
std::atomic<uint64_t> lastClearPass{0};

// Records pass as clear, unless a later one already was.
void PassWasClear(uint64_t pass) {
  uint64_t last = lastClearPass.load();
  while (last < pass && !lastClearPass.compare_exchange_weak(last, pass)) {
  }
}

// The started Resenders, for ResendSoon.
Mutex startedMu;
std::vector<Resender*> started GUARDED_BY(startedMu);

}  // namespace

uint64_t PassesBegun() { return passesBegun.load(); }
uint64_t LastClearPass() { return lastClearPass.load(); }

void ResendSoon() {
  MutexLock lock(startedMu);
  for (Resender* resender : started) resender->Wake();
}

void KeptForItself(const std::string& record) {
  MutexLock lock(startedMu);
  for (Resender* resender : started) resender->Skip(record);
}

void Resender::Skip(const std::string& record) {
  MutexLock lock(refusedMu_);
  refusedForThemselves_.insert(record);
}

Resender::Resender(const std::string& cloudlogUrl, std::string apiKey, std::string stationProfileId)
    : url_(ApiUrl(cloudlogUrl)),
      apiKey_(std::move(apiKey)),
      stationProfileId_(std::move(stationProfileId)) {}

Resender::~Resender() { Stop(); }

void Resender::Start() {
  {
    MutexLock lock(mu_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Loop(); });
  MutexLock lock(startedMu);
  started.push_back(this);
}

void Resender::Stop() {
  {
    MutexLock lock(startedMu);
    started.erase(std::remove(started.begin(), started.end(), this), started.end());
  }
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // Its record is still in the file: nothing to wait for.
  http_.Abandon();
  if (thread_.joinable()) thread_.join();
}

void Resender::Wake() {
  {
    MutexLock lock(mu_);
    soon_ = true;
  }
  wake_.notify_all();
}

bool Resender::stopping() {
  MutexLock lock(mu_);
  return stop_;
}

void Resender::Loop() {
  for (;;) {
    Pass();
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + kResendInterval;
    while (!stop_ && !soon_ && wake_.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
    if (stop_) return;
    soon_ = false;
  }
}

void Resender::Pass() {
  vhg_logger& log = vhg_logger::Get();
  const uint64_t pass = ++passesBegun;
  std::vector<std::string> records;
  std::string err;
  if (!LoadUnsent(&records, &err)) {
    log.Log(err, "");
    return;
  }
  // The records this Resender tries: those not refused for themselves.
  std::vector<bool> skipped(records.size());
  {
    MutexLock lock(refusedMu_);
    for (size_t i = 0; i < records.size(); ++i) {
      skipped[i] = refusedForThemselves_.count(records[i]) != 0;
    }
  }
  const size_t due = static_cast<size_t>(std::count(skipped.begin(), skipped.end(), false));
  if (due == 0) {
    PassWasClear(pass);
    return;
  }
  log.Log("Resending unsent records:", std::to_string(due));

  std::vector<std::string> delivered;
  size_t tried = 0;
  size_t refused = 0;
  bool brokeOff = false;  // the pass ended before the last record
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& raw = records[i];
    if (stopping()) {
      brokeOff = true;
      break;
    }
    if (skipped[i]) continue;
    FieldMap fields = ParseADIRecord(raw);
    if (fields.empty()) continue;  // nothing to send; it stays in the file as it is
    std::string record = Encode_adi(fields);
    ++tried;
    const UploadOutcome outcome = UploadQso(http_, url_, apiKey_, stationProfileId_, record);
    if (outcome.result == SendResult::kAbandoned) {  // stopping: it stays in the file
      brokeOff = true;
      break;
    }
    if (outcome.result == SendResult::kDelivered) {
      delivered.push_back(raw);
      IsNewRefusal("");
      continue;
    }
    if (outcome.result == SendResult::kSettings) {
      ++refused;
      // The settings are wrong: every other record would be refused too.
      if (IsNewRefusal(outcome.text)) {
        log.Log("Resending paused, Cloudlog refused the settings:", outcome.text);
      }
      brokeOff = true;
      break;
    }
    log.Log(outcome.label, outcome.text);
    if (outcome.result == SendResult::kRecordRefused) {
      // Something in this record: the others may well go through. It is
      // tried again at the next start of the listeners.
      ++refused;
      Skip(raw);
      continue;
    }
    // The server cannot be reached or is in trouble: try again at the next
    // pass.
    brokeOff = true;
    break;
  }

  const bool removed = delivered.empty() || RemoveUnsent(delivered, &err);
  if (!removed) log.Log(err, "");
  if (removed && !brokeOff) PassWasClear(pass);
  log.Log("Resend pass:", "tried " + std::to_string(tried) + ", delivered " +
                              std::to_string(delivered.size()) + ", refused " +
                              std::to_string(refused) + ", left " +
                              std::to_string(records.size() - delivered.size()));
}

}  // namespace tarnwick
