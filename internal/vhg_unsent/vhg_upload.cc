#include "internal/vhg_unsent/vhg_upload.h"

#include <algorithm>
#include <utility>

#include "internal/vhg_adi/vhg_adi_parser.h"
#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_tcp/vhg_url.h"
#include "internal/vhg_utf8/vhg_utf8.h"

namespace tarnwick {
namespace {

const std::string* FindNoCase(const FieldMap& fields, std::string_view name) {
  for (const auto& [field, value] : fields) {
    if (AsciiEqualNoCase(field, name)) return &value;
  }
  return nullptr;
}

}  // namespace

UploadTarget MakeUploadTarget(const std::string& cloudlogUrl, std::string apiKey,
                              std::string stationProfileId) {
  return UploadTarget{ApiUrl(cloudlogUrl), std::move(apiKey), std::move(stationProfileId)};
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
      return {Verdict::kAbandoned, 0, "", ""};
    case HttpClient::Result::kAnswered:
      break;
  }
  // A server that echoes the request must not put the key into the log.
  auto key = payload.find("key");
  Verdict verdict =
      ClassifyAnswer(status, answer, key != payload.end() ? key->second : std::string_view());
  UploadOutcome outcome{verdict.kind, status, "Cloudlog refused the record:", verdict.message};
  switch (verdict.kind) {
    case Verdict::kCreated:
      outcome.label.clear();
      break;
    case Verdict::kDuplicate:
      outcome.label = "Cloudlog already has the record:";
      break;
    case Verdict::kServerTrouble:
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

UploadOutcome UploadQso(HttpClient& client, const UploadTarget& target, const std::string& record) {
  vhg_logger& log = vhg_logger::Get();
  log.Log("Sending to CloundLog:", record);
  const Payload payload = {
      {"key", target.apiKey},
      {"station_profile_id", target.stationProfileId},
      {"type", "adif"},
      {"string", record},
  };
  UploadOutcome outcome = UploadRecord(client, target.url, payload);
  if (outcome.kind == Verdict::kCreated) {
    log.Log("Cloudlog stored the record:", DescribeQso(record));
  } else if (outcome.kind == Verdict::kDuplicate) {
    log.Log(outcome.label, outcome.text);
  }
  return outcome;
}

std::string DescribeQso(std::string_view record) {
  const FieldMap fields = ParseADIRecord(record);
  std::string text;
  auto add = [&text](const std::string& part) {
    if (part.empty()) return;
    if (!text.empty()) text += ' ';
    text += part;
  };
  auto digits = [](const std::string& value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  for (const char* name : {"call", "band", "mode"}) {
    if (const std::string* value = FindNoCase(fields, name)) add(*value);
  }
  // "20250417" as "2025-04-17", "043403" as "04:34:03"; anything else as
  // it stands.
  auto grouped = [&digits](const std::string& value, size_t first, char separator) {
    if (!digits(value)) return value;
    std::string shown(value, 0, first);
    for (size_t at = first; at < value.size(); at += 2) {
      shown.push_back(separator);
      shown.append(value, at, 2);
    }
    return shown;
  };
  if (const std::string* date = FindNoCase(fields, "qso_date")) {
    add(date->size() == 8 ? grouped(*date, 4, '-') : *date);
  }
  if (const std::string* time = FindNoCase(fields, "time_on")) {
    add(time->size() == 4 || time->size() == 6 ? grouped(*time, 2, ':') : *time);
  }
  return text;
}

}  // namespace tarnwick
