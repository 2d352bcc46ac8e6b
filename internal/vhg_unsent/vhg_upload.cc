/*
 * Carries one record from ADIF text to a verdict on what the server did with it. UploadQso builds
 * the payload from the target's settings and passes it to UploadRecord, which serialises it, posts
 * it and turns each way the exchange can end into an UploadOutcome. Only UploadQso touches the
 * log, so the outcome's label and text have to hold what a caller needs to report the rest.
 */
#include "internal/vhg_unsent/vhg_upload.h"

#include <utility>

#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_tcp/vhg_url.h"

namespace tarnwick {
UploadTarget MakeUploadTarget(const std::string& cloudlogUrl, std::string apiKey,
                              std::string stationProfileId) {
  return UploadTarget{ApiUrl(cloudlogUrl), std::move(apiKey), std::move(stationProfileId),
                      cloudlogUrl};
}

UploadOutcome UploadRecord(HttpClient& client, const std::string& url, const Payload& payload) {
  std::string json;
  std::string err;
  if (!MapToJSONStringNoEscape(payload, &json, &err)) {
    return {Verdict::kFailed, 0, "Error marshaling JSON:", err};
  }
  long status = 0;
  std::string answer;
  switch (client.Post(url, json, &status, &answer, &err)) {
    case HttpClient::Result::kBadRequest:
      return {Verdict::kFailed, 0, "Error creating request:", err};
    case HttpClient::Result::kTransportError:
      return {Verdict::kFailed, 0, "Error making request:", err};
    case HttpClient::Result::kAbandoned:
      // Label and text stay empty, so a caller must look at kind to tell this from a stored
      // record.
      return {Verdict::kAbandoned, 0, "", ""};
    case HttpClient::Result::kAnswered:
      break;
  }
  // A server that echoes the request must not put the key into the log.
  auto key = payload.find("key");
  // A payload without a key passes an empty view; otherwise the view points into payload, which
  // outlives the call.
  Verdict verdict =
      ClassifyAnswer(status, answer, key != payload.end() ? key->second : std::string_view());
  UploadOutcome outcome{verdict.kind, status, "Cloudlog refused the record:", verdict.message};
  switch (verdict.kind) {
    case Verdict::kCreated:
      // Only the label is cleared; text still holds the verdict's message, so an empty label is
      // the sign that there is nothing to report.
      outcome.label.clear();
      break;
    case Verdict::kDuplicate:
      outcome.label = "Cloudlog already has the record:";
      break;
    case Verdict::kServerTrouble:
      // Server trouble below 500 keeps the "refused" label: a 404 page reads as refused, while a
      // 503 reads "could not store the record now (HTTP 503: ...)".
      if (outcome.serverError()) {
        outcome.label = "Cloudlog could not store the record now";
        outcome.text = "(" + verdict.message + ")";
      }
      break;
    default:
      break;
  }
  return outcome;
}

UploadOutcome UploadQso(HttpClient& client, const UploadTarget& target, const Qso& qso) {
  vhg_logger& log = vhg_logger::Get();
  log.Log("Sending to CloundLog:", qso.adif());
  const Payload payload = {
      {"key", target.apiKey},
      {"station_profile_id", target.stationProfileId},
      {"type", "adif"},
      {"string", qso.adif()},
  };
  UploadOutcome outcome = UploadRecord(client, target.url, payload);
  if (outcome.kind == Verdict::kCreated) {
    log.Log("Cloudlog stored the record:", qso.description());
  } else if (outcome.kind == Verdict::kDuplicate) {
    log.Log(outcome.label, outcome.text);
  }
  return outcome;
}

}  // namespace tarnwick
