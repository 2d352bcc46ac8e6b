#include "internal/vhg_listeners/vhg_resend.h"

#include <utility>
#include <vector>

#include "internal/vhg_adi/vhg_adi_parser.h"
#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_unsent/vhg_unsent.h"

namespace tarnwick {
namespace {

// The last 401 reason logged by any pass of this process, so a refusal that
// stays is told once, not at every pass or every R.
std::mutex unauthorized_mu;
std::string lastUnauthorized;  // guarded by unauthorized_mu

// Whether reason differs from the one told last, remembering it.
bool IsNewRefusal(const std::string& reason) {
  std::lock_guard<std::mutex> lock(unauthorized_mu);
  if (reason == lastUnauthorized) return false;
  lastUnauthorized = reason;
  return true;
}

}  // namespace

Resender::Resender(std::string cloudlogUrl, std::string apiKey, std::string stationProfileId)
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
}

void Resender::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Resender::stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stop_;
}

void Resender::Loop() {
  for (;;) {
    Pass();
    std::unique_lock<std::mutex> lock(mu_);
    if (wake_.wait_for(lock, kResendInterval, [this] { return stop_; })) return;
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
  if (records.empty()) return;
  log.Log("Resending unsent records:", std::to_string(records.size()));

  std::vector<std::string> delivered;
  size_t tried = 0;
  size_t refused = 0;
  for (const std::string& raw : records) {
    if (stopping()) break;
    FieldMap fields = ParseADIRecord(raw);
    if (fields.empty()) continue;  // nothing to send; it stays in the file as it is
    std::string record = Encode_adi(fields);
    ++tried;
    log.Log("Sending to CloundLog:", record);
    Payload payload = {
        {"key", apiKey_},
        {"station_profile_id", stationProfileId_},
        {"type", "adif"},
        {"string", record},
    };
    UploadOutcome outcome = UploadRecord(http_, url_, payload);
    if (outcome.result == SendResult::kDelivered) {
      if (!outcome.label.empty()) log.Log(outcome.label, outcome.text);
      delivered.push_back(raw);
      IsNewRefusal("");
      continue;
    }
    if (outcome.result == SendResult::kUnauthorized) {
      ++refused;
      // The settings are wrong: every other record would be refused too.
      if (IsNewRefusal(outcome.text)) {
        log.Log("Resending paused, Cloudlog refused the settings:", outcome.text);
      }
      break;
    }
    log.Log(outcome.label, outcome.text);
    if (outcome.result == SendResult::kRefused) {
      ++refused;
      continue;
    }
    break;  // the server cannot be reached: try again at the next pass
  }

  if (!delivered.empty() && !RemoveUnsent(delivered, &err)) log.Log(err, "");
  log.Log("Resend pass:", "tried " + std::to_string(tried) + ", delivered " +
                              std::to_string(delivered.size()) + ", refused " +
                              std::to_string(refused) + ", left " +
                              std::to_string(records.size() - delivered.size()));
}

}  // namespace tarnwick
