// Uploading one record: its JSON payload POSTed to the QSO API, what the
// answer means, and the log lines that tell it. Fresh records and kept ones
// take this one way.
#ifndef TARNWICK_INTERNAL_VHG_UNSENT_VHG_UPLOAD_H_
#define TARNWICK_INTERNAL_VHG_UNSENT_VHG_UPLOAD_H_

#include <string>
#include <string_view>

#include "internal/vhg_adi/vhg_qso.h"
#include "internal/vhg_json/vhg_json.h"
#include "internal/vhg_tcp/vhg_answer.h"
#include "internal/vhg_tcp/vhg_tcp.h"

namespace tarnwick {

// Where records go and with which settings: built once per start of the
// listeners, from the settings read then, and only read afterwards.
struct UploadTarget {
  std::string url;  // the QSO API's address, built from the Cloudlog URL
  std::string apiKey;
  std::string stationProfileId;
  std::string cloudlogUrl;  // the Cloudlog URL as the user gave it
};

// The target for cloudlogUrl (the URL as the user gave it) and the others.
UploadTarget MakeUploadTarget(const std::string& cloudlogUrl, std::string apiKey,
                              std::string stationProfileId);

// How an upload ended, and the log line that tells it ("" for a plain
// success). status is the HTTP status when an answer came, else 0.
struct UploadOutcome {
  Verdict::Kind kind = Verdict::kFailed;
  long status = 0;
  std::string label;
  std::string text;

  // Stored, or already in the logbook.
  bool delivered() const { return kind == Verdict::kCreated || kind == Verdict::kDuplicate; }
  // A 5xx: the server could not store the record now, which may be the
  // server's trouble or this record's.
  bool serverError() const { return kind == Verdict::kServerTrouble && status >= 500; }
};

// Posts payload as JSON to url and reads the answer, without logging. A 5xx
// is told as an outage: "Cloudlog could not store the record now" with
// "(HTTP <status>: <why>)".
UploadOutcome UploadRecord(HttpClient& client, const std::string& url, const Payload& payload);

// Logs "Sending to CloundLog:" with the QSO's ADIF and uploads it to
// target. A QSO stored gets "Cloudlog stored the record:" with its
// description, a duplicate the line that says so; the caller logs what every
// other outcome says and decides what becomes of the QSO.
UploadOutcome UploadQso(HttpClient& client, const UploadTarget& target, const Qso& qso);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_UNSENT_VHG_UPLOAD_H_
