// A fresh record's way into the logbook or the unsent file: the one call a
// listener makes for each record it received.
#ifndef TARNWICK_INTERNAL_VHG_UNSENT_VHG_OUTBOX_H_
#define TARNWICK_INTERNAL_VHG_UNSENT_VHG_OUTBOX_H_

#include "internal/vhg_adi/vhg_qso.h"
#include "internal/vhg_tcp/vhg_tcp.h"
#include "internal/vhg_unsent/vhg_resend.h"
#include "internal/vhg_unsent/vhg_upload.h"

namespace tarnwick {

// What became of a QSO handed to DeliverOrKeep.
enum class Delivery {
  kDelivered,  // the logbook has it
  kKept,       // not delivered: in the unsent file, or dropped when keep is false
  kAbandoned,  // the upload was abandoned at a stop: the QSO is where it was
};

// Uploads qso to target over client (UploadQso) and logs what the answer
// says. A QSO delivered wakes resender (when given, and unless wake is
// false), so records kept meanwhile need not wait for the next full pass. A
// QSO not delivered is appended to the unsent file when keep is true, and
// one refused for itself is told to resender, which then leaves it for the
// next start; one whose upload was abandoned is left to the caller.
Delivery DeliverOrKeep(HttpClient& client, const UploadTarget& target, const Qso& qso,
                       Resender* resender, bool keep = true, bool wake = true);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_UNSENT_VHG_OUTBOX_H_
