#include "internal/vhg_listeners/vhg_resend.h"

#include <algorithm>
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
std::mutex unauthorizedMu;
std::string lastUnauthorized;  // guarded by unauthorizedMu

// Whether reason differs from the one told last, remembering it.
bool IsNewRefusal(const std::string& reason) {
  std::lock_guard<std::mutex> lock(unauthorizedMu);
  if (reason == lastUnauthorized) return false;
  lastUnauthorized = reason;
  return true;
}

// The started Resenders, for ResendSoon.
std::mutex startedMu;
std::vector<Resender*> started;  // guarded by startedMu

}  // namespace

void ResendSoon() {
  std::lock_guard<std::mutex> lock(startedMu);
  for (Resender* resender : started) resender->Wake();
}

void KeptForItself(const std::string& record) {
  std::lock_guard<std::mutex> lock(startedMu);
  for (Resender* resender : started) resender->Skip(record);
}

void Resender::Skip(const std::string& record) {
  std::lock_guard<std::mutex> lock(refusedMu_);
  refusedForThemselves_.insert(record);
}

Resender::Resender(const std::string& cloudlogUrl, std::string apiKey, std::string stationProfileId)
    : url_(ApiUrl(cloudlogUrl)),
      apiKey_(std::move(apiKey)),
      stationProfileId_(std::move(stationProfileId)) {}

Resender::~Resender() { Stop(); }

void Resender::Start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Loop(); });
  std::lock_guard<std::mutex> lock(startedMu);
  started.push_back(this);
}

void Resender::Stop() {
  {
    std::lock_guard<std::mutex> lock(startedMu);
    started.erase(std::remove(started.begin(), started.end(), this), started.end());
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // Its record is still in the file: nothing to wait for.
  http_.Abandon();
  if (thread_.joinable()) thread_.join();
}

void Resender::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    soon_ = true;
  }
  wake_.notify_all();
}

bool Resender::stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stop_;
}

void Resender::Loop() {
  for (;;) {
    Pass();
    std::unique_lock<std::mutex> lock(mu_);
    wake_.wait_for(lock, kResendInterval, [this] { return stop_ || soon_; });
    if (stop_) return;
    soon_ = false;
  }
}

void Resender::Pass() {
  vhg_logger& log = vhg_logger::Get();
  std::vector<std::string> records;
  std::string err;
  if (!LoadUnsent(&records, &err)) {
    log.Log(err, "");
    return;
  }
  // The records this Resender tries: those not refused for themselves.
  std::vector<bool> skipped(records.size());
  {
    std::lock_guard<std::mutex> lock(refusedMu_);
    for (size_t i = 0; i < records.size(); ++i) {
      skipped[i] = refusedForThemselves_.count(records[i]) != 0;
    }
  }
  const size_t due = static_cast<size_t>(std::count(skipped.begin(), skipped.end(), false));
  if (due == 0) return;
  log.Log("Resending unsent records:", std::to_string(due));

  std::vector<std::string> delivered;
  size_t tried = 0;
  size_t refused = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& raw = records[i];
    if (stopping()) break;
    if (skipped[i]) continue;
    FieldMap fields = ParseADIRecord(raw);
    if (fields.empty()) continue;  // nothing to send; it stays in the file as it is
    std::string record = Encode_adi(fields);
    ++tried;
    const UploadOutcome outcome = UploadQso(http_, url_, apiKey_, stationProfileId_, record);
    if (outcome.result == SendResult::kAbandoned) break;  // stopping: it stays in the file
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
    break;
  }

  if (!delivered.empty() && !RemoveUnsent(delivered, &err)) log.Log(err, "");
  log.Log("Resend pass:", "tried " + std::to_string(tried) + ", delivered " +
                              std::to_string(delivered.size()) + ", refused " +
                              std::to_string(refused) + ", left " +
                              std::to_string(records.size() - delivered.size()));
}

}  // namespace tarnwick
