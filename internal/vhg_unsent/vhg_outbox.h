// A fresh record's way into the logbook or the unsent file: the one call a
// listener makes for each record it received.
#ifndef TARNWICK_INTERNAL_VHG_UNSENT_VHG_OUTBOX_H_
#define TARNWICK_INTERNAL_VHG_UNSENT_VHG_OUTBOX_H_

#include "internal/vhg_adi/vhg_qso.h"
#include "internal/vhg_tcp/vhg_tcp.h"
#include "internal/vhg_unsent/vhg_resend.h"
#include "internal/vhg_unsent/vhg_upload.h"

namespace tarnwick {

// Uploads qso to target over client (UploadQso) and logs what the answer
// says. A QSO delivered wakes resender (when given, and unless wake is
// false), so records kept meanwhile need not wait for the next full pass. A
// QSO not delivered is appended to the unsent file when keep is true, and
// one refused for itself is told to resender, which then leaves it for the
// next start. Returns true when the logbook has the QSO.
bool DeliverOrKeep(HttpClient& client, const UploadTarget& target, const Qso& qso,
                   Resender* resender, bool keep = true, bool wake = true);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_UNSENT_VHG_OUTBOX_H_
