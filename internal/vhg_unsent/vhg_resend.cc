#include "internal/vhg_unsent/vhg_resend.h"

#include <utility>
#include <vector>

#include "internal/vhg_adi/vhg_adi_parser.h"
#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_tcp/vhg_station.h"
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

uint64_t Digest(std::string_view record) {
  // FNV-1a: records that differ in any byte differ here but once in 2^64.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : record) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

bool RecordDigests::Insert(std::string_view record, bool* forgot) {
  *forgot = false;
  const uint64_t digest = Digest(record);
  if (!digests_.insert(digest).second) return false;
  order_.push_back(digest);
  while (digests_.size() > capacity_ && !order_.empty()) {
    *forgot = digests_.erase(order_.front()) != 0 || *forgot;
    order_.pop_front();
  }
  // Erased digests leave their place in order_ behind: dropped once they
  // outnumber the ones remembered.
  if (order_.size() > 2 * capacity_) {
    std::erase_if(order_, [this](uint64_t d) { return digests_.count(d) == 0; });
  }
  return true;
}

bool RecordDigests::Contains(std::string_view record) const {
  return digests_.count(Digest(record)) != 0;
}

void RecordDigests::Erase(std::string_view record) { digests_.erase(Digest(record)); }

bool Resender::Remember(RecordDigests* digests, std::string_view record) {
  bool forgot = false;
  const bool inserted = digests->Insert(record, &forgot);
  if (forgot && !forgetSaid_.exchange(true)) {
    vhg_logger::Get().Log(
        "Remembering " + std::to_string(kRememberedRecords) +
            " refused records, the most it keeps; an older one is tried again at the next pass:",
        kUnsentFileName);
  }
  return inserted;
}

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
  abandon_ = true;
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
  Remember(&refusedForThemselves_, record);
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

// What one pass has done so far.
struct Resender::PassTally {
  uint64_t number = 0;
  bool woken = false;  // a woken pass: the records set aside are skipped
  size_t tried = 0;
  size_t delivered = 0;
  size_t refused = 0;
  size_t left = 0;
  int failuresInRow = 0;
  bool announced = false;
  // The server answered the question after a run of failures: it is up,
  // and the records that drew a 5xx are their own trouble.
  bool serverAnswered = false;
  bool ended = false;    // nothing more is uploaded in this pass
  bool stopped = false;  // the Resender is stopping
  bool dueLeft = false;  // a record kept that a woken pass would try
  // The records that drew a 5xx in this pass, as they stand in the file,
  // with the QSO and the answer's text.
  std::vector<std::pair<std::string, std::string>> serverErrors;
};

void Resender::Pass(bool woken) {
  if (stuck_) return;
  PassTally pass;
  pass.number = ++passesBegun_;
  pass.woken = woken;
  appendsAtPass_ = UnsentAppendCount();
  std::string err;
  const WalkEnd end =
      WalkUnsent([&](const std::string& raw) { return Visit(pass, raw); }, &err, &abandon_);
  EndPass(pass, end, err);
}

bool Resender::ServerAnswers() {
  const StationList list = FetchStationProfiles(http_, target_.cloudlogUrl, target_.apiKey);
  // The list, or a 4xx from the logbook itself (a key it refuses, a
  // Cloudlog older than the list); a 5xx or no answer is an outage.
  return list.kind == StationList::kListed || list.kind == StationList::kKeyRefused ||
         list.kind == StationList::kNoList;
}

bool Resender::RefusedForItself(const std::string& raw) {
  MutexLock lock(refusedMu_);
  return refusedForThemselves_.Contains(raw);
}

UnsentStep Resender::Visit(PassTally& pass, const std::string& raw) {
  if (stopping()) {
    pass.stopped = true;
    return UnsentStep::kEndPass;
  }
  ++pass.left;
  const bool setAside = setAside_.Contains(raw);
  if (RefusedForItself(raw)) return UnsentStep::kKeep;
  if (pass.ended || (pass.woken && setAside)) {
    pass.dueLeft = pass.dueLeft || !setAside;
    return UnsentStep::kKeep;
  }
  // Read once: the upload and its lines are written from this value.
  FieldMap fields = ParseADIRecord(raw);
  if (fields.empty()) return UnsentStep::kKeep;  // nothing to send; it stays as it is
  vhg_logger& log = vhg_logger::Get();
  if (!IsQso(fields)) {
    // No CALL: no logbook would store it. It leaves the file, shown whole
    // in the log so that nothing vanishes without a trace.
    --pass.left;
    log.Log(std::string(kNotQsoLabel) + " " + kUnsentFileName + ":", raw);
    return UnsentStep::kDelivered;
  }
  if (!pass.announced) {
    log.Log("Resending unsent records:", kUnsentFileName);
    pass.announced = true;
  }
  ++pass.tried;
  const Qso qso(fields, {}, kUnsentFileName);
  return Answered(pass, raw, qso, UploadQso(http_, target_, qso), setAside);
}

UnsentStep Resender::Answered(PassTally& pass, const std::string& raw, const Qso& qso,
                              const UploadOutcome& outcome, bool setAside) {
  vhg_logger& log = vhg_logger::Get();
  if (outcome.kind == Verdict::kAbandoned) {  // stopping: it stays in the file
    pass.stopped = true;
    return UnsentStep::kEndPass;
  }
  if (outcome.delivered()) {
    --pass.left;
    ++pass.delivered;
    pass.failuresInRow = 0;
    IsNewRefusal("");
    setAside_.Erase(raw);
    return UnsentStep::kDelivered;
  }
  if (outcome.kind == Verdict::kSettings) {
    // The settings are wrong: every other record would be refused too.
    ++pass.refused;
    if (IsNewRefusal(outcome.text)) {
      log.Log("Resending paused, Cloudlog refused the settings:", outcome.text);
    }
    pass.ended = true;
    pass.dueLeft = true;
    return UnsentStep::kKeep;
  }
  if (outcome.kind == Verdict::kRecordRefused) {
    // Something in this record: the others may well go through. It is
    // tried again at the next start of the listeners.
    log.Log(outcome.label, outcome.text);
    ++pass.refused;
    pass.failuresInRow = 0;
    Skip(raw);
    return UnsentStep::kKeep;
  }
  if (outcome.serverError() || outcome.kind == Verdict::kFailed) {
    // Told once per start for a record set aside; each time otherwise.
    if (!setAside) log.Log(outcome.label, outcome.text);
    if (outcome.serverError()) {
      pass.serverErrors.emplace_back(raw, qso.description() + " " + outcome.text);
    } else {
      pass.dueLeft = true;
    }
    // A record set aside failing again says nothing new about the server.
    if (!setAside && ++pass.failuresInRow >= kFailuresToEndPass) {
      // A run of failures is an outage, or records the server cannot take:
      // asked once without a record, a server that answers is up, the run
      // is set aside at the pass's end, and the records behind it go on.
      pass.failuresInRow = 0;
      if (ServerAnswers()) {
        pass.serverAnswered = true;
      } else {
        pass.ended = true;
      }
    }
    return UnsentStep::kKeep;
  }
  // Any other server trouble says the URL does not lead to the API:
  // every other record would meet it too.
  log.Log(outcome.label, outcome.text);
  pass.ended = true;
  pass.dueLeft = true;
  return UnsentStep::kKeep;
}

void Resender::EndPass(PassTally& pass, WalkEnd end, const std::string& err) {
  vhg_logger& log = vhg_logger::Get();
  // Another record stored in this pass, the delivery that woke it, or an
  // answer to the question: the server is up, and a record that drew a 5xx
  // is the trouble itself.
  const bool serverUp = pass.delivered > 0 || pass.woken || pass.serverAnswered;
  for (const auto& [raw, text] : pass.serverErrors) {
    if (!serverUp) {
      pass.dueLeft = true;
    } else if (Remember(&setAside_, raw)) {
      log.Log("Cloudlog could not store this record; kept, tried again in 5 minutes:", text);
    }
  }
  if (end == WalkEnd::kBusy) {
    log.Log(err, "");
    pass.dueLeft = true;
  } else if (end == WalkEnd::kStuck) {
    stuck_ = true;
    log.Log("Resending stopped until the next start:", err);
  }
  leftDue_ = pass.dueLeft || pass.stopped;
  if (end == WalkEnd::kDone && !pass.dueLeft && !pass.stopped) lastClearPass_ = pass.number;
  if (!pass.announced || pass.stopped) return;
  log.Log("Resend pass:", "tried " + std::to_string(pass.tried) + ", delivered " +
                              std::to_string(pass.delivered) + ", refused " +
                              std::to_string(pass.refused) + ", left " + std::to_string(pass.left));
}

}  // namespace tarnwick
