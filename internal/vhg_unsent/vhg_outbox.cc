#include "internal/vhg_unsent/vhg_outbox.h"

#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_unsent/vhg_unsent.h"

namespace tarnwick {

Delivery DeliverOrKeep(HttpClient& client, const UploadTarget& target, const Qso& qso,
                       Resender* resender, bool keep, bool wake) {
  const UploadOutcome outcome = UploadQso(client, target, qso);
  if (outcome.delivered()) {
    // The server is back: records kept meanwhile need not wait.
    if (keep && wake && resender != nullptr) resender->Wake();
    return Delivery::kDelivered;
  }
  // Stopping: the QSO is still in the journal, and stays there.
  if (outcome.kind == Verdict::kAbandoned) return Delivery::kAbandoned;
  if (!outcome.label.empty()) vhg_logger::Get().Log(outcome.label, outcome.text);
  if (keep && SaveUnsent(qso) && outcome.kind == Verdict::kRecordRefused && resender != nullptr) {
    resender->Skip(qso.adif());
  }
  return Delivery::kKept;
}

}  // namespace tarnwick
