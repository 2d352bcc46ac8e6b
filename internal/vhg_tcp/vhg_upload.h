// Uploading one record: its JSON payload POSTed to the QSO API, and what
// the answer means as a result and a log line.
#ifndef TARNWICK_INTERNAL_VHG_TCP_VHG_UPLOAD_H_
#define TARNWICK_INTERNAL_VHG_TCP_VHG_UPLOAD_H_

#include <string>

#include "internal/vhg_json/vhg_json.h"
#include "internal/vhg_tcp/vhg_tcp.h"

namespace tarnwick {

// How an upload ended.
enum class SendResult {
  kDelivered,      // stored, or already in the logbook
  kSettings,       // refused for the API key or station profile id
  kServerTrouble,  // an answer that is not the API's: try again later
  kRecordRefused,  // refused for something in the record itself
  kFailed,         // not sent: JSON, request or transport failure
  kAbandoned,      // given up because the program is stopping
};

// What UploadRecord found, and the log line that tells it ("" for a plain
// success).
struct UploadOutcome {
  SendResult result = SendResult::kFailed;
  std::string label;
  std::string text;
};

// Posts payload as JSON to url and reads the answer, without logging.
UploadOutcome UploadRecord(HttpClient& client, const std::string& url, const Payload& payload);

// UploadRecord, logging its line. Logs one line for every
// outcome but plain success and an abandoned upload: "Error marshaling
// JSON:", "Error creating request:", "Error making request:", "Cloudlog
// already has the record:" or "Cloudlog refused the record:".
SendResult SendADI2Cloudlog(HttpClient& client, const std::string& url, const Payload& payload);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_TCP_VHG_UPLOAD_H_
