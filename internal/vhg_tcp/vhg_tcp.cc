#include "internal/vhg_tcp/vhg_tcp.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "internal/vhg_logger/vhg_logger.h"

namespace tarnwick {
namespace {

constexpr std::string_view kApiPath = "index.php/api/qso";
constexpr std::string_view kIndexPage = "index.php";
constexpr std::string_view kQsoEndpoint = "api/qso";
constexpr std::string_view kStationInfoPath = "api/station_info/";

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// True when text ends in "/" + name, or is name itself.
bool EndsWithSegment(std::string_view text, std::string_view name) {
  if (!EndsWith(text, name)) return false;
  return text.size() == name.size() || text[text.size() - name.size() - 1] == '/';
}

// url cut before its query or fragment: the part to join paths to, and the
// rest, which goes after the joined path.
std::pair<std::string_view, std::string_view> SplitAtQuery(std::string_view url) {
  const size_t cut = std::min(url.find('?'), url.find('#'));
  if (cut == std::string_view::npos) return {url, {}};
  return {url.substr(0, cut), url.substr(cut)};
}

// The base, its trailing slashes already taken off, as ".../index.php/".
std::string IndexPageBase(std::string_view trimmed) {
  std::string joined(trimmed);
  if (!EndsWithSegment(trimmed, kIndexPage)) {
    joined += '/';
    joined += kIndexPage;
  }
  joined += '/';
  return joined;
}

}  // namespace

std::string ApiUrl(const std::string& cloudlogUrl) {
  const auto [base, rest] = SplitAtQuery(cloudlogUrl);
  std::string_view trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (EndsWithSegment(trimmed, kApiPath)) return cloudlogUrl;
  std::string joined = IndexPageBase(trimmed);
  joined += kQsoEndpoint;
  return joined.append(rest);
}

std::string StationInfoUrl(const std::string& cloudlogUrl, const std::string& apiKey) {
  constexpr char kHex[] = "0123456789ABCDEF";
  const auto [base, rest] = SplitAtQuery(cloudlogUrl);
  std::string_view trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // ".../index.php/api/qso" becomes ".../index.php".
  if (EndsWithSegment(trimmed, kApiPath)) {
    trimmed.remove_suffix(kApiPath.size() - kIndexPage.size());
  }
  std::string joined = IndexPageBase(trimmed);
  joined += kStationInfoPath;
  for (char c : apiKey) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      joined += c;
    } else {
      joined += '%';
      joined += kHex[byte >> 4];
      joined += kHex[byte & 0xf];
    }
  }
  return joined.append(rest);
}

std::string Masked(std::string text, std::string_view secret) {
  constexpr size_t kShortestMaskedKey = 8;
  if (secret.size() < kShortestMaskedKey) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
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
