#include "internal/vhg_tcp/vhg_tcp.h"

#include <string_view>

#include "internal/vhg_logger/vhg_logger.h"

namespace tarnwick {
namespace {

constexpr std::string_view kApiPath = "index.php/api/qso";
constexpr std::string_view kIndexPage = "index.php";

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// True when text ends in "/" + name, or is name itself.
bool EndsWithSegment(std::string_view text, std::string_view name) {
  if (!EndsWith(text, name)) return false;
  return text.size() == name.size() || text[text.size() - name.size() - 1] == '/';
}

}  // namespace

std::string ApiUrl(const std::string& cloudlogUrl) {
  std::string_view base = cloudlogUrl;
  std::string_view trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (EndsWithSegment(trimmed, kApiPath)) return cloudlogUrl;
  if (EndsWithSegment(trimmed, kIndexPage)) return std::string(trimmed) + "/api/qso";
  return std::string(trimmed) + "/" + std::string(kApiPath);
}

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
    case HttpClient::Result::kAnswered:
      break;
  }
  Verdict verdict = ClassifyAnswer(status, answer);
  // A server that echoes the request must not put the key into the log. (A
  // key too short to be real would only garble the message.)
  constexpr size_t kShortestMaskedKey = 8;
  auto key = payload.find("key");
  if (key != payload.end() && key->second.size() >= kShortestMaskedKey) {
    for (size_t at = verdict.message.find(key->second); at != std::string::npos;
         at = verdict.message.find(key->second, at)) {
      verdict.message.replace(at, key->second.size(), "***");
    }
  }
  switch (verdict.kind) {
    case Verdict::kCreated:
      return {SendResult::kDelivered, "", ""};
    case Verdict::kDuplicate:
      return {SendResult::kDelivered, "Cloudlog already has the record:", verdict.message};
    case Verdict::kUnauthorized:
      return {SendResult::kUnauthorized, "Cloudlog refused the record:", verdict.message};
    case Verdict::kRefused:
      break;
  }
  return {SendResult::kRefused, "Cloudlog refused the record:", verdict.message};
}

SendResult SendADI2Cloudlog(HttpClient& client, const std::string& url, const Payload& payload) {
  UploadOutcome outcome = UploadRecord(client, url, payload);
  if (!outcome.label.empty()) vhg_logger::Get().Log(outcome.label, outcome.text);
  return outcome.result;
}

}  // namespace tarnwick
