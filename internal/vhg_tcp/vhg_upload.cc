#include "internal/vhg_tcp/vhg_upload.h"

#include <string_view>

#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_tcp/vhg_answer.h"

namespace tarnwick {

UploadOutcome UploadRecord(HttpClient& client, const std::string& url, const Payload& payload) {
  std::string json;
  std::string err;
  if (!MapToJSONStringNoEscape(payload, &json, &err)) {
    return {SendResult::kFailed, "Error marshaling JSON:", err};
  }
  long status = 0;
  std::string answer;
  switch (client.Post(url, json, &status, &answer, &err)) {
    case HttpClient::Result::kBadRequest:
      return {SendResult::kFailed, "Error creating request:", err};
    case HttpClient::Result::kTransportError:
      return {SendResult::kFailed, "Error making request:", err};
    case HttpClient::Result::kAbandoned:
      return {SendResult::kAbandoned, "", ""};
    case HttpClient::Result::kAnswered:
      break;
  }
  // A server that echoes the request must not put the key into the log.
  auto key = payload.find("key");
  Verdict verdict =
      ClassifyAnswer(status, answer, key != payload.end() ? key->second : std::string_view());
  switch (verdict.kind) {
    case Verdict::kCreated:
      return {SendResult::kDelivered, "", ""};
    case Verdict::kDuplicate:
      return {SendResult::kDelivered, "Cloudlog already has the record:", verdict.message};
    case Verdict::kSettings:
      return {SendResult::kSettings, "Cloudlog refused the record:", verdict.message};
    case Verdict::kServerTrouble:
      return {SendResult::kServerTrouble, "Cloudlog refused the record:", verdict.message};
    case Verdict::kRecordRefused:
      break;
  }
  return {SendResult::kRecordRefused, "Cloudlog refused the record:", verdict.message};
}

SendResult SendADI2Cloudlog(HttpClient& client, const std::string& url, const Payload& payload) {
  UploadOutcome outcome = UploadRecord(client, url, payload);
  if (!outcome.label.empty()) vhg_logger::Get().Log(outcome.label, outcome.text);
  return outcome.result;
}

}  // namespace tarnwick
