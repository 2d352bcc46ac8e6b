#include "internal/vhg_unsent/vhg_resend.h"

#include <utility>
#include <vector>

#include "internal/vhg_adi/vhg_adi_parser.h"
#include "internal/vhg_logger/vhg_logger.h"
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

}  // namespace

Resender::Resender(UploadTarget target, std::chrono::steady_clock::duration interval)
    : target_(std::move(target)), interval_(interval) {}

Resender::~Resender() { Stop(); }

void Resender::Start() {
  appendsAtPass_ = UnsentAppendCount();
  thread_ = std::thread([this] { Loop(); });
}

void Resender::Stop() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // Its record is still in the file: nothing to wait for.
  http_.Abandon();
  if (thread_.joinable()) thread_.join();
}

bool Resender::Due() const {
  return !stuck_ && (leftDue_ || UnsentAppendCount() != appendsAtPass_);
}

void Resender::Wake() {
  if (!Due()) return;
  {
    MutexLock lock(mu_);
    soon_ = true;
  }
  wake_.notify_all();
}

void Resender::Skip(const std::string& record) {
  MutexLock lock(refusedMu_);
  refusedForThemselves_.insert(record);
}

bool Resender::stopping() {
  MutexLock lock(mu_);
  return stop_;
}

void Resender::Loop() {
  // Full passes keep their own beat, however often deliveries wake one.
  auto nextFull = std::chrono::steady_clock::now();
  bool woken = false;
  for (;;) {
    if (!woken) nextFull = std::chrono::steady_clock::now() + interval_;
    if (!woken || Due()) Pass(woken);
    MutexLock lock(mu_);
    while (!stop_ && !soon_ && wake_.wait_until(lock, nextFull) != std::cv_status::timeout) {
    }
    if (stop_) return;
    woken = soon_ && std::chrono::steady_clock::now() < nextFull;
    soon_ = false;
  }
}

void Resender::Pass(bool woken) {
  if (stuck_) return;
  const uint64_t pass = ++passesBegun_;
  vhg_logger& log = vhg_logger::Get();
  appendsAtPass_ = UnsentAppendCount();

  size_t tried = 0;
  size_t delivered = 0;
  size_t refused = 0;
  size_t left = 0;
  int failuresInRow = 0;
  bool announced = false;
  bool ended = false;    // nothing more is uploaded in this pass
  bool stopped = false;  // the Resender is stopping
  bool dueLeft = false;  // a record kept that a woken pass would try
  // The records that drew a 5xx in this pass, with the answer's text.
  std::vector<std::pair<std::string, std::string>> serverErrors;

  auto refusedForItself = [this](const std::string& raw) {
    MutexLock lock(refusedMu_);
    return refusedForThemselves_.count(raw) != 0;
  };
  auto visit = [&](const std::string& raw) -> UnsentStep {
    if (stopping()) {
      stopped = true;
      return UnsentStep::kEndPass;
    }
    ++left;
    const bool setAside = setAside_.count(raw) != 0;
    if (refusedForItself(raw)) return UnsentStep::kKeep;
    if (ended || (woken && setAside)) {
      dueLeft = dueLeft || !setAside;
      return UnsentStep::kKeep;
    }
    FieldMap fields = ParseADIRecord(raw);
    if (fields.empty()) return UnsentStep::kKeep;  // nothing to send; it stays as it is
    if (!IsQso(fields)) {
      // No CALL: no logbook would store it. It leaves the file, shown whole
      // in the log so that nothing vanishes without a trace.
      --left;
      log.Log(std::string(kNotQsoLabel) + " " + kUnsentFileName + ":", raw);
      return UnsentStep::kDelivered;
    }
    if (!announced) {
      log.Log("Resending unsent records:", kUnsentFileName);
      announced = true;
    }
    ++tried;
    const UploadOutcome outcome = UploadQso(http_, target_, Encode_adi(fields));
    if (outcome.kind == Verdict::kAbandoned) {  // stopping: it stays in the file
      stopped = true;
      return UnsentStep::kEndPass;
    }
    if (outcome.delivered()) {
      --left;
      ++delivered;
      failuresInRow = 0;
      IsNewRefusal("");
      setAside_.erase(raw);
      return UnsentStep::kDelivered;
    }
    if (outcome.kind == Verdict::kSettings) {
      // The settings are wrong: every other record would be refused too.
      ++refused;
      if (IsNewRefusal(outcome.text)) {
        log.Log("Resending paused, Cloudlog refused the settings:", outcome.text);
      }
      ended = true;
      dueLeft = true;
      return UnsentStep::kKeep;
    }
    if (outcome.kind == Verdict::kRecordRefused) {
      // Something in this record: the others may well go through. It is
      // tried again at the next start of the listeners.
      log.Log(outcome.label, outcome.text);
      ++refused;
      failuresInRow = 0;
      Skip(raw);
      return UnsentStep::kKeep;
    }
    if (outcome.serverError() || outcome.kind == Verdict::kFailed) {
      // Told once per start for a record set aside; each time otherwise.
      if (!setAside) log.Log(outcome.label, outcome.text);
      if (outcome.serverError()) {
        serverErrors.emplace_back(raw, outcome.text);
      } else {
        dueLeft = true;
      }
      // A record set aside failing again says nothing new about the server.
      if (!setAside && ++failuresInRow >= kFailuresToEndPass) ended = true;
      return UnsentStep::kKeep;
    }
    // Any other server trouble says the URL does not lead to the API:
    // every other record would meet it too.
    log.Log(outcome.label, outcome.text);
    ended = true;
    dueLeft = true;
    return UnsentStep::kKeep;
  };

  std::string err;
  const WalkEnd end = WalkUnsent(visit, &err);
  // Another record stored in this pass, or the delivery that woke it: the
  // server is up, and a record that drew a 5xx is the trouble itself.
  const bool serverUp = delivered > 0 || woken;
  for (const auto& [raw, text] : serverErrors) {
    if (!serverUp) {
      dueLeft = true;
    } else if (setAside_.insert(raw).second) {
      log.Log("Cloudlog could not store this record; kept, tried again in 5 minutes:",
              DescribeQso(raw) + " " + text);
    }
  }
  if (end == WalkEnd::kBusy) {
    log.Log(err, "");
    dueLeft = true;
  } else if (end == WalkEnd::kStuck) {
    stuck_ = true;
    log.Log("Resending stopped until the next start:", err);
  }
  leftDue_ = dueLeft || stopped;
  if (end == WalkEnd::kDone && !dueLeft && !stopped) lastClearPass_ = pass;
  if (!announced || stopped) return;
  log.Log("Resend pass:", "tried " + std::to_string(tried) + ", delivered " +
                              std::to_string(delivered) + ", refused " + std::to_string(refused) +
                              ", left " + std::to_string(left));
}

}  // namespace tarnwick
